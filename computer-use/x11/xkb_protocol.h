#pragma once
// XCB's binding of the XKEYBOARD extension. Its header names a structure member `explicit`, a C++
// keyword, so the name is changed while it is read; that member is not used here.

// NOLINTBEGIN
#define explicit explicit_member
#include <xcb/xkb.h>
#undef explicit
// NOLINTEND
