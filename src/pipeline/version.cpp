// The runtime version string and the interpreter-version check.
#include "pipeline/version.hpp"

namespace ruvo {

const std::string ruvo_version = "2.7.11";

bool python_version_matches(const std::string& compiled_version, const std::string& interpreter_version) {
  // A prefix match alone is not enough: the character after the prefix must not be a digit.
  // Example: compiled "3.1" matches "3.1" and "3.1.4" but not "3.11.2", where the next character
  // is '1'.
  if (interpreter_version.compare(0, compiled_version.size(), compiled_version) != 0) return false;
  if (interpreter_version.size() == compiled_version.size()) return true;
  const char next = interpreter_version[compiled_version.size()];
  return next < '0' || next > '9';
}

std::string python_version_mismatch_message(const std::string& compiled_version,
                                            const std::string& interpreter_version) {
  return "Python version mismatch: module was compiled for Python " + compiled_version +
         ", but the interpreter version is incompatible: " + interpreter_version + ".";
}

}  // namespace ruvo
