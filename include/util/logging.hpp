// Log-line writer: one object writes one line "[LEVEL][time]file:line: message".
#pragma once

#include <chrono>
#include <ctime>
#include <iostream>
#include <ostream>
#include <string>

namespace ruvo {

// The level tag: N is 0 for info, 1 for warnings and 2 for errors, and it picks both the stream
// and the prefix.
template <int N>
struct LogType {};

using LogInfo = LogType<0>;
using LogWarn = LogType<1>;
using LogError = LogType<2>;

template <typename CharT, typename Level, typename Traits = std::char_traits<CharT>>
class LogMessage;

template <int N>
class LogMessage<char, LogType<N>, std::char_traits<char>> {
 public:
  // Info lines go to standard output, and warnings and errors go to standard error. The whole
  // prefix is written here, so streamed pieces follow the ": ".
  LogMessage(const char* file, int line) : stream_(N == 0 ? &std::cout : &std::cerr) {
    *stream_ << (N == 0 ? "[INFO]" : N == 1 ? "[WARN]" : "[ERROR]") << "[";
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
    char buffer[64] = {};
    // Reentrant form of ctime; same text.
    if (ctime_r(&seconds, buffer) != nullptr) time_text_ = buffer;
    // The text from ctime ends in a newline, which is dropped to keep the entry on one line. When
    // ctime_r fails, the brackets stay empty.
    if (!time_text_.empty()) time_text_.erase(time_text_.size() - 1);
    *stream_ << time_text_ << "]" << file << ":" << line << ": ";
  }

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // Ends the line and flushes when the temporary dies, so RUVO_LOG_WARN << "n=" << n; writes one
  // whole line at its semicolon.
  ~LogMessage() noexcept {
    *stream_ << '\n';
    stream_->flush();
  }

  std::ostream& stream() { return *stream_; }

  template <typename T>
  LogMessage& operator<<(const T& piece) {
    *stream_ << piece;
    return *this;
  }

 private:
  std::ostream* stream_;
  std::string time_text_;
};

}  // namespace ruvo

#define RUVO_LOG_INFO ::ruvo::LogMessage<char, ::ruvo::LogInfo>(__FILE__, __LINE__)
#define RUVO_LOG_WARN ::ruvo::LogMessage<char, ::ruvo::LogWarn>(__FILE__, __LINE__)
#define RUVO_LOG_ERROR ::ruvo::LogMessage<char, ::ruvo::LogError>(__FILE__, __LINE__)
