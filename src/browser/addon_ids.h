// The add-on's own GUIDs. They are chosen once: the registration scripts and
// the type library of the module carry the same values as text.
#pragma once

#include "platform/com.h"

namespace xel::browser {

// The class of CIEPlugin, the coclass "IEPlugin".
inline constexpr platform::CLSID CLSID_IEPlugin =
    platform::MakeGuid("8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326");
// The interface "IIEPlugin".
inline constexpr platform::IID IID_IIEPlugin =
    platform::MakeGuid("F1527233-A591-4B94-8029-548616D77B79");
// The type library "XELAddOnForIELib", version 1.0.
inline constexpr platform::GUID LIBID_XELAddOnForIELib =
    platform::MakeGuid("BC6FCBB8-B805-4409-8370-EF8FC76EA441");
inline constexpr platform::WORD kTypeLibMajorVersion = 1;
inline constexpr platform::WORD kTypeLibMinorVersion = 0;

}  // namespace xel::browser
