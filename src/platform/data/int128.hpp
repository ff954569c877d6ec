// 128-bit integers for exact intermediate products (time scaling, rational
// comparisons). __extension__ keeps -Wpedantic quiet about the GCC type.
#pragma once

namespace qel::platform {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

}  // namespace qel::platform
