// Date parser: %-directive formats read into a calendar-time record.
#include "util/strptime.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "util/logging.hpp"

namespace ruvo::util {
namespace {

// Which calendar fields the format itself supplied, so the end of the parse
// derives only the others.
struct GivenFields {
  bool day_of_year = false;
  bool weekday = false;
  bool day_of_month = false;
};

enum class Modifier { none, e, o };

constexpr const char* kWeekdayNames[7][2] = {
    {"Sunday", "Sun"},   {"Monday", "Mon"}, {"Tuesday", "Tue"}, {"Wednesday", "Wed"},
    {"Thursday", "Thu"}, {"Friday", "Fri"}, {"Saturday", "Sat"}};

constexpr const char* kMonthNames[12][2] = {
    {"January", "Jan"}, {"February", "Feb"}, {"March", "Mar"},     {"April", "Apr"},
    {"May", "May"},     {"June", "Jun"},     {"July", "Jul"},      {"August", "Aug"},
    {"September", "Sep"}, {"October", "Oct"}, {"November", "Nov"}, {"December", "Dec"}};

// Days before the first of each month: common year, then leap year.
constexpr int kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

// The failure line keeps the source position that log readers match on.
constexpr int kParseFailureLogLine = 430;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

const char* skip_space(const char* input) {
  while (is_space(*input)) ++input;
  return input;
}

// Reads no more digits than `upper` has, and stops early once another digit would
// take the value past `upper`, leaving that digit to the rest of the format.
const char* read_number(const char* input, int lower, int upper, int* value) {
  if (!is_digit(*input)) return nullptr;
  std::int64_t number = 0;
  int budget = upper;
  do {
    number = number * 10 + (*input++ - '0');
    budget /= 10;
  } while (number * 10 <= upper && budget > 0 && is_digit(*input));
  if (number < lower || number > upper) return nullptr;
  *value = static_cast<int>(number);
  return input;
}

// The first full name or abbreviation, in table order, that begins the input.
template <std::size_t N>
const char* read_name(const char* input, const char* const (&names)[N][2], int* index) {
  for (std::size_t i = 0; i < N; ++i) {
    for (const char* name : names[i]) {
      const std::size_t length = std::strlen(name);
      if (strncasecmp(name, input, length) == 0) {
        *index = static_cast<int>(i);
        return input + length;
      }
    }
  }
  return nullptr;
}

bool modifier_accepted(char directive, Modifier modifier) {
  switch (modifier) {
    case Modifier::none: return true;
    case Modifier::e: return std::strchr("%yCcXxY", directive) != nullptr;
    case Modifier::o: return std::strchr("%ydeHIMmSUWw", directive) != nullptr;
  }
  return false;
}

// One call of the parser: the record, this call's marks and two-digit-year state.
class Parser {
 public:
  Parser(std::tm* time, const GivenFields* enclosing)
      : time_(time), given_(enclosing != nullptr ? *enclosing : GivenFields{}) {}

  const char* run(const char* input, const char* format) {
    while (*format != '\0') {
      const char c = *format++;
      if (is_space(c)) {
        input = skip_space(input);
      } else if (c != '%') {
        if (*input != c) return nullptr;
        ++input;
      } else {
        input = directive(input, &format);
        if (input == nullptr) return nullptr;
      }
    }
    return finish() ? input : nullptr;
  }

 private:
  // Reads the directive after a "%" (with its optional E or O modifier).
  const char* directive(const char* input, const char** format) {
    Modifier modifier = Modifier::none;
    char c = *(*format)++;
    if (c == 'E' || c == 'O') {
      modifier = c == 'E' ? Modifier::e : Modifier::o;
      c = *(*format)++;
      if (c == 'E' || c == 'O') return nullptr;
    }
    if (c == '\0' || !modifier_accepted(c, modifier)) return nullptr;
    return field(input, c);
  }

  // A directive that fails writes nothing to the record (a composite keeps what its
  // own directives wrote before one of them failed).
  const char* field(const char* input, char directive) {
    int value = 0;
    switch (directive) {
      case '%': return *input == '%' ? input + 1 : nullptr;
      case 'A': case 'a':
        input = read_name(input, kWeekdayNames, &time_->tm_wday);
        given_.weekday = true;
        return input;
      case 'B': case 'b': case 'h': return read_name(input, kMonthNames, &time_->tm_mon);
      case 'C':
        input = read_number(input, 0, 99, &value);
        if (input != nullptr) century(value);
        return input;
      case 'c': return nested(input, "%x %X");
      case 'D': case 'x': return nested(input, "%m/%d/%y");
      case 'd': case 'e':
        input = read_number(input, 1, 31, &time_->tm_mday);
        given_.day_of_month = true;
        return input;
      case 'f': return read_number(input, 0, 999999999, &value);
      case 'H': case 'k': return read_number(input, 0, 23, &time_->tm_hour);
      case 'I': case 'l':
        input = read_number(input, 1, 12, &value);
        if (input != nullptr) time_->tm_hour = value % 12;
        return input;
      case 'j':
        input = read_number(input, 1, 366, &value);
        if (input != nullptr) time_->tm_yday = value - 1;
        given_.day_of_year = true;
        return input;
      case 'M': return read_number(input, 0, 59, &time_->tm_min);
      case 'm':
        input = read_number(input, 1, 12, &value);
        if (input != nullptr) time_->tm_mon = value - 1;
        return input;
      case 'n': case 't': return skip_space(input);
      case 'p': return meridiem(input);
      case 'R': return nested(input, "%H:%M");
      case 'r': return nested(input, "%I:%M:%S %p");
      case 'S': return read_number(input, 0, 61, &time_->tm_sec);
      case 'T': case 'X': return nested(input, "%H:%M:%S");
      case 'U': case 'W': return read_number(input, 0, 53, &value);
      case 'w':
        input = read_number(input, 0, 6, &time_->tm_wday);
        given_.weekday = true;
        return input;
      case 'Y':
        input = read_number(input, 0, 9999, &value);
        if (input != nullptr) set_year(value);
        return input;
      case 'y':
        input = read_number(input, 0, 99, &value);
        if (input != nullptr) two_digit_year(value);
        return input;
      default: return nullptr;
    }
  }

  // Once the two-digit-year state is set, this call has itself stored a year of 0
  // to 9999, so the record's year is safe to read; the caller's year never is.
  void century(int value) {
    set_year(two_digit_year_ ? value * 100 + (time_->tm_year + 1900) % 100 : value * 100);
    two_digit_year_ = true;
  }

  void two_digit_year(int value) {
    if (two_digit_year_) {
      set_year((time_->tm_year + 1900) / 100 * 100 + value);
    } else {
      set_year(value <= 68 ? 2000 + value : 1900 + value);
    }
    two_digit_year_ = true;
  }

  // A year given without a day of the month means the first of the month.
  void set_year(int year) {
    time_->tm_year = year - 1900;
    if (!given_.day_of_month) time_->tm_mday = 1;
  }

  // The marker must be the whole remaining input.
  const char* meridiem(const char* input) {
    const bool morning = strcasecmp(input, "AM") == 0;
    if (!morning && strcasecmp(input, "PM") != 0) return nullptr;
    if (time_->tm_hour > 11) return nullptr;
    if (!morning) time_->tm_hour += 12;
    return input + 2;
  }

  const char* nested(const char* input, const char* expansion) {
    return strptime_internal(input, expansion, time_, &given_);
  }

  // Derives the weekday and the day of the year that the format did not give.
  bool finish() {
    const int month = time_->tm_mon;
    if (month < 0 || month > 11) return false;
    const std::int64_t year = time_->tm_year + std::int64_t{1900};
    const std::int64_t day = time_->tm_mday;
    if (!given_.weekday) {
      const std::int64_t y = month <= 1 ? year - 1 : year;
      const std::int64_t n = 365 * (year - 1970) + y / 4 - y / 100 + y / 400 +
                             kDaysBeforeMonth[0][month] + day - 1 - 473;
      time_->tm_wday = static_cast<int>((n % 7 + 7) % 7);
    }
    if (!given_.day_of_year && day > 0) {
      time_->tm_yday =
          static_cast<int>(kDaysBeforeMonth[is_leap_year(year) ? 1 : 0][month] + day - 1);
    }
    return true;
  }

  std::tm* time_;
  GivenFields given_;
  bool two_digit_year_ = false;
};

}  // namespace

const char* strptime_internal(const char* input, const char* format, std::tm* time,
                              void* enclosing_marks) {
  return Parser(time, static_cast<const GivenFields*>(enclosing_marks)).run(input, format);
}

const char* strptime_pythonic(const char* input, const char* format, std::tm* time) {
  return strptime_internal(input, format, time, nullptr);
}

const char* strptime_pythonic_safe(const char* input, const char* format, std::tm* time) {
  const char* end = strptime_internal(input, format, time, nullptr);
  if (end == nullptr) {
    ::ruvo::LogMessage<char, ::ruvo::LogError>(__FILE__, kParseFailureLogLine)
        << "Cannot parse date `" << input << "` using format `" << format << "`!";
  }
  return end;
}

}  // namespace ruvo::util
