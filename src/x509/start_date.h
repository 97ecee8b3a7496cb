// SPDX-License-Identifier: Apache-2.0
#pragma once

// The start date a configuration gives a certificate.

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace orvane::x509 {

// Parses a start date "Mar 7 09:30:00 2024" as UTC: case-insensitive month,
// day and hour in one or two digits, any run of spaces for a space, optional
// ".ddd"/",ddd" after the seconds (dropped). Errors name the value and reason.
[[nodiscard]] platform::Result<std::chrono::sys_seconds> ParseStartDate(std::string_view text);

}  // namespace orvane::x509
