// lmqerr/codes.h: the code names of the error record. A code is its own name as text.
#pragma once

#include <string_view>

namespace lmqerr {

using ErrorCodeT = std::string_view;

#define KIV_ERROR_CODE(name, message) inline constexpr ErrorCodeT name = #name;
#include "shared/lmqerr/codes.def"
#undef KIV_ERROR_CODE

// Codes outside the table that the system still produces or recognises.
inline constexpr ErrorCodeT ErrTokenInvalidOrExpired = "ErrTokenInvalidOrExpired";
inline constexpr ErrorCodeT ErrS3ConnectionFailed = "ErrS3ConnectionFailed";
inline constexpr ErrorCodeT ErrObjectCorrupted = "ErrObjectCorrupted";

}  // namespace lmqerr
