// The runtime version, and the check of the interpreter the module is imported into.
#pragma once

#include <string>

namespace ruvo {

// "2.7.11", whatever pipeline is loaded.
extern const std::string ruvo_version;

// True when `interpreter_version` begins with `compiled_version` ("3.11") and
// the next character is not a digit, so "3.11.7" matches and "3.110" does not.
bool python_version_matches(const std::string& compiled_version, const std::string& interpreter_version);

// The import error text for a mismatch.
std::string python_version_mismatch_message(const std::string& compiled_version,
                                            const std::string& interpreter_version);

}  // namespace ruvo
