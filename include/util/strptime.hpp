// Date and time text parsed by a %-directive format into a calendar-time record.
#pragma once

#include <ctime>

namespace ruvo::util {

// Parses `input` by `format` into `time`, writing only the fields the directives
// read, then fills the weekday and the day of the year from the date unless the
// format gave them. The record is never cleared: callers pass it zeroed.
// `enclosing_marks` is null for an outermost call; composite directives pass
// their own call's marks down. Returns the input position just past the last
// character consumed (trailing input is not examined), or null when the input
// does not match the format or the record's month lies outside 0 to 11.
const char* strptime_internal(const char* input, const char* format, std::tm* time,
                              void* enclosing_marks);

// Outermost parse: strptime_internal with no enclosing marks.
const char* strptime_pythonic(const char* input, const char* format, std::tm* time);

// As strptime_pythonic, and a failure also writes one ERROR line naming the input
// and the format. Never throws on a parse failure.
const char* strptime_pythonic_safe(const char* input, const char* format, std::tm* time);

}  // namespace ruvo::util
