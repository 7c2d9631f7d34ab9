/*
 * Keeps the module's registration scripts and type-library description as constant data and hands
 * them out by resource ID, both to the module's own code and, through two C exports, to the
 * platform's type-library and string loaders. RegistryScript maps the two script IDs to their
 * text, and TypeLibrary returns the single library record, whose type list is kTypes. The script
 * texts carry %APPID% and %MODULE% placeholders for a registrar to replace before it runs them.
 */
#include "module/resources.h"

#include "browser/addon_ids.h"

namespace xel::module {

using namespace platform;

namespace {

// The app ID.
constexpr char16_t kAppIdScript[] =
    uR"(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'XELAddOnForIE'
		'XELAddOnForIE.DLL'
		{
			val AppID = s '%APPID%'
		}
	}
}
)";

// The class, its program IDs and the browser's helper-object key.
// NoExplorer: the helper is loaded by the browser only, not by the file
// explorer.
constexpr char16_t kIEPluginScript[] =
    uR"(HKCR
{
	XELAddOnForIE.IEPlugin.1 = s 'Korvane XEL Access Add-On'
	{
		CLSID = s '{8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}'
	}
	XELAddOnForIE.IEPlugin = s 'Korvane XEL Access Add-On'
	{
		CLSID = s '{8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}'
		CurVer = s 'XELAddOnForIE.IEPlugin.1'
	}
	NoRemove CLSID
	{
		ForceRemove {8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326} = s 'Korvane XEL Access Add-On'
		{
			ProgID = s 'XELAddOnForIE.IEPlugin.1'
			VersionIndependentProgID = s 'XELAddOnForIE.IEPlugin'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{BC6FCBB8-B805-4409-8370-EF8FC76EA441}'
		}
	}
}
HKLM
{
	NoRemove SOFTWARE
	{
		NoRemove Microsoft
		{
			NoRemove Windows
			{
				NoRemove CurrentVersion
				{
					NoRemove Explorer
					{
						NoRemove 'Browser Helper Objects'
						{
							ForceRemove '{8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}' = s 'IEPlugin'
							{
								val 'NoExplorer' = d '1'
							}
						}
					}
				}
			}
		}
	}
}
)";

// Two entries: the creatable coclass and the dual, automation-compatible interface. Each entry
// ends with a related interface ID, which is the plugin interface for the class and IDispatch for
// the interface.
constexpr TypeInfoData kTypes[] = {
    {TKIND_COCLASS, browser::CLSID_IEPlugin, u"IEPlugin", u"IEPlugin Class", TYPEFLAG_FCANCREATE,
     browser::IID_IIEPlugin},
    {TKIND_INTERFACE, browser::IID_IIEPlugin, u"IIEPlugin", u"IIEPlugin Interface",
     TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION, IID_IDispatch},
};

// The type count comes from kTypes itself through std::size, so adding an entry to that array
// keeps this record consistent.
constexpr TypeLibraryData kTypeLibrary = {
    kTypeLibraryFormat,
    browser::LIBID_XELAddOnForIELib,
    browser::kTypeLibMajorVersion,
    browser::kTypeLibMinorVersion,
    0,
    LIBFLAG_FHASDISKIMAGE,
    u"XELAddOnForIELib",
    u"XELAddOnForIE 1.0 Type Library",
    kTypes,
    static_cast<std::uint32_t>(std::size(kTypes)),
};

}  // namespace

// Only the two registration IDs have scripts. Any other ID, IDS_PROJNAME included, yields an empty
// view, which callers can test with empty().
std::u16string_view RegistryScript(unsigned id) {
  switch (id) {
    case IDR_XELADDONFORIE:
      return kAppIdScript;
    case IDR_IEPLUGIN:
      return kIEPluginScript;
    default:
      return {};
  }
}

const TypeLibraryData& TypeLibrary() { return kTypeLibrary; }

}  // namespace xel::module

// Resource lookups of the module, through the exports that LoadTypeLib and
// LoadStringW read.
extern "C" __attribute__((visibility("default"))) const xel::platform::TypeLibraryData*
XelTypeLibrary() {
  // Returns the address of static constant data, so the pointer stays valid while the module is
  // loaded.
  return &xel::module::TypeLibrary();
}

// Only the project-name string exists; every other ID gets a null pointer rather than an empty
// string.
extern "C" __attribute__((visibility("default"))) const char16_t* XelResourceString(unsigned id) {
  return id == xel::module::IDS_PROJNAME ? u"XELAddOnForIE" : nullptr;
}
