// The module's resources: its registration scripts, its string table and
// the description of its type library, all kept as data in the module.
#pragma once

#include <string_view>

#include "platform/com.h"
#include "platform/com_typelib.h"

namespace xel::module {

// Registration scripts by resource ID.
inline constexpr unsigned IDR_XELADDONFORIE = 101;  // the app ID
inline constexpr unsigned IDR_IEPLUGIN = 102;       // CIEPlugin and its helper-object key
// The project name in the string table.
inline constexpr unsigned IDS_PROJNAME = 100;

// The script of a resource ID; empty for an unknown ID.
std::u16string_view RegistryScript(unsigned id);

// The module's app ID, "XELAddOnForIE".
inline constexpr platform::GUID APPID_XELAddOnForIE =
    platform::MakeGuid("3FA016FA-AE68-4FED-9778-4473D9531AF8");

// The type library "XELAddOnForIELib".
const platform::TypeLibraryData& TypeLibrary();

}  // namespace xel::module
