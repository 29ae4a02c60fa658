// The endpoint property keys the plug-in reads, defined here so that no
// GUID library is needed, and the one safe way to read a name property.
#pragma once

#include <windows.h>
#include <propidl.h>
#include <wtypes.h>

namespace was {

// PKEY_Device_FriendlyName
inline constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
    14};
// PKEY_AudioEndpoint_FormFactor
inline constexpr PROPERTYKEY kFormFactorKey = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}},
    0};
// PKEY_AudioEngine_DeviceFormat
inline constexpr PROPERTYKEY kDeviceFormatKey = {
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}},
    0};

// The wide string of a name property, or nullptr when the value is not a
// VT_LPWSTR: any other type is never read as a pointer.
inline const wchar_t* friendlyNameText(const PROPVARIANT& value) {
    return value.vt == VT_LPWSTR ? value.pwszVal : nullptr;
}

}  // namespace was
