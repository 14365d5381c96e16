// Python lists to typed frame columns and back, through the CPython API directly.
#include "conversion.hpp"

#include <datetime.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging.hpp"

namespace py = pybind11;

namespace ruvo {

namespace {

// Every refused value throws pybind11's generic cast error, and visit_items appends the feature,
// the row and the accepted values.
[[noreturn]] void refuse() {
  throw py::cast_error("Unable to cast Python instance to C++ type (compile in debug mode for details)");
}

// Integers that are not plain ints: floats are refused; anything else goes
// through __index__, then through int() when it is a number.
long long other_to_integer(PyObject* item) {
  // Holds a reference, since __index__ or int() can run Python code that removes the item from its
  // list.
  const py::object hold = py::reinterpret_borrow<py::object>(item);
  // Floats are refused before any conversion, so int() never truncates 1.5 to 1.
  if (PyFloat_Check(item)) refuse();
  long long value = PyLong_AsLongLong(item);
  // A result of -1 is a real value unless an error is set.
  if (value != -1 || PyErr_Occurred() == nullptr) return value;
  PyErr_Clear();
  if (PyNumber_Check(item) == 0) refuse();
  // Calls int(), and the new reference is owned here. The result is refused unless it is an int
  // and not a float.
  const py::object converted = py::reinterpret_steal<py::object>(PyNumber_Long(item));
  PyErr_Clear();
  if (!converted || PyFloat_Check(converted.ptr()) || !(PyLong_Check(converted.ptr()) || PyIndex_Check(converted.ptr()))) {
    refuse();
  }
  value = PyLong_AsLongLong(converted.ptr());
  // Values beyond long long, such as 2**70, are refused.
  if (value == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    refuse();
  }
  return value;
}

template <typename T>
T to_integer(PyObject* item) {
  long long value;
  // Exact ints and bools take the direct path: True gives 1, and the overflow flag catches values
  // beyond long long.
  if (PyLong_CheckExact(item) || PyBool_Check(item)) {
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) refuse();
  } else {
    value = other_to_integer(item);
  }
  // Checks the range of the cell type: for a BOOL column (signed char), 127 is kept and 128 is
  // refused.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) refuse();
  return static_cast<T>(value);
}

// Anything with a float conversion; a failed one is retried through float().
double other_to_double(PyObject* item) {
  const py::object hold = py::reinterpret_borrow<py::object>(item);
  const double value = PyFloat_AsDouble(item);
  // As for integers, -1.0 is a real value unless an error is set; otherwise float() is tried on
  // numbers.
  if (value != -1.0 || PyErr_Occurred() == nullptr) return value;
  PyErr_Clear();
  if (PyNumber_Check(item) == 0) refuse();
  const py::object converted = py::reinterpret_steal<py::object>(PyNumber_Float(item));
  PyErr_Clear();
  if (!converted) refuse();
  return PyFloat_AsDouble(converted.ptr());
}

double to_double(PyObject* item) {
  // Exact floats are read directly. Exact ints too large for a double raise OverflowError, which
  // is cleared and refused.
  if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
  if (PyLong_CheckExact(item)) {
    const double value = PyLong_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      refuse();
    }
    return value;
  }
  return other_to_double(item);
}

// The bytes of a str (its UTF-8 form, which CPython keeps with the object) or
// of a bytes object, read in place.
std::string_view text_of(PyObject* item) {
  // A str whose UTF-8 form cannot be made, such as one holding a lone surrogate, is refused.
  if (PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) {
      PyErr_Clear();
      refuse();
    }
    // The view points into the object's own buffer and lives only as long as the object.
    return {data, static_cast<std::size_t>(size)};
  }
  // Bytes are taken as they are, with no encoding check.
  if (PyBytes_Check(item)) return {PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
  refuse();
}

void to_string(PyObject* item, std::string& cell) {
  const std::string_view text = text_of(item);
  cell.assign(text.data(), text.size());
}

// What a column of `type` accepts, for the message of a refused value.
const char* accepted_values(flex_type_enum type) {
  switch (type) {
    case flex_type_enum::BOOL: return "an int from -128 to 127 (True, False) or None";
    case flex_type_enum::INT32: return "an int from -2**31 to 2**31-1 or None";
    case flex_type_enum::INT64: return "an int from -2**63 to 2**63-1 or None";
    case flex_type_enum::FLOAT32:
    case flex_type_enum::FLOAT64: return "a float, an int or None";
    default: return "a str, bytes or None";
  }
}

// Rows are read while the list may change under a conversion that runs Python
// code, so its length is checked at every row. A refused value keeps the cast
// error's text and adds the feature, the row and what the column accepts.
// `visit(r, item)` handles each item, None included.
template <typename Visit>
void visit_items(PyObject* items, std::size_t nrow, flex_type_enum type, const std::string& feature, Visit visit) {
  // r lives outside the try block so that the handler reports the row that failed.
  std::size_t r = 0;
  try {
    for (; r < nrow; ++r) {
      // PyList_GET_ITEM does no bounds check, so a list shortened by a conversion raises
      // IndexError as a Python error instead of reading past its end.
      if (static_cast<Py_ssize_t>(r) >= PyList_GET_SIZE(items)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
      }
      visit(r, PyList_GET_ITEM(items, r));
    }
  } catch (const py::cast_error& error) {
    // The refused value may be gone: its conversion can change the list.
    const char* got = static_cast<Py_ssize_t>(r) < PyList_GET_SIZE(items)
                          ? Py_TYPE(PyList_GET_ITEM(items, r))->tp_name
                          : "a value that left its list";
    throw py::cast_error(std::string(error.what()) + ": feature \"" + feature + "\" (" +
                         flex_type_enum_to_string(type) + "), row " + std::to_string(r) + ": got " + got +
                         ", expected " + accepted_values(type));
  }
}

// None writes `missing`, and anything else goes through convert into the cell in place. The column
// must already hold nrow cells, because they are indexed unchecked.
template <typename T, typename Convert>
void fill_cells(PyObject* items, std::size_t nrow, flexible_col& column, const std::string& feature,
                const T& missing, Convert convert) {
  std::vector<T>& cells = column.get<T>();
  visit_items(items, nrow, column.type, feature, [&](std::size_t r, PyObject* item) {
    if (item == Py_None) {
      cells[r] = missing;
    } else {
      convert(item, cells[r]);
    }
  });
}

template <typename T>
void fill_integers(PyObject* items, std::size_t nrow, flexible_col& column, const std::string& feature, T missing) {
  fill_cells(items, nrow, column, feature, missing, [](PyObject* item, T& cell) { cell = to_integer<T>(item); });
}

template <typename T>
void fill_floats(PyObject* items, std::size_t nrow, flexible_col& column, const std::string& feature) {
  // NaN marks a missing float cell. The double is rounded to T, so 0.1 in a FLOAT32 column becomes
  // the nearest float.
  fill_cells(items, nrow, column, feature, std::numeric_limits<T>::quiet_NaN(),
             [](PyObject* item, T& cell) { cell = static_cast<T>(to_double(item)); });
}

// Returns a new reference, since list slots take ownership of their item.
PyObject* new_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Builds a list of nrow items from a cell-to-object function (null on a Python error).
template <typename T, typename Convert>
PyObject* cells_to_list(const std::vector<T>& cells, std::size_t nrow, Convert convert) {
  // The list is owned until the end, so an exception drops it together with the items set so far.
  py::object list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(nrow)));
  if (!list) throw py::error_already_set();
  for (std::size_t r = 0; r < nrow; ++r) {
    PyObject* item = convert(cells[r]);
    if (item == nullptr) throw py::error_already_set();
    // The slot steals the item's reference.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(r), item);
  }
  return list.release().ptr();
}

std::mutex local_time_mutex;

PyObject* datetime_to_object(const tm& cell) {
  // The datetime C API is imported on first use, and a failed import propagates as a Python error.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  // mktime normalizes its argument, so it works on a copy. The cell is read as local time, and
  // out-of-range fields roll over: day 32 of January gives February 1.
  tm copy = cell;
  const std::time_t seconds = std::mktime(&copy);
  tm local{};
  {
    std::lock_guard<std::mutex> lock(local_time_mutex);
    if (localtime_r(&seconds, &local) == nullptr) throw py::cast_error("Unable to represent system_clock in local time");
  }
  // tm counts years from 1900 and months from 0, and the microsecond field is 0.
  return PyDateTime_FromDateAndTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec, 0);
}

// A list of nrow Nones, returned for columns of a type with no conversion.
PyObject* none_list(std::size_t nrow) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(nrow));
  if (list == nullptr) throw py::error_already_set();
  for (std::size_t r = 0; r < nrow; ++r) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), new_none());
  return list;
}

}  // namespace

// The missing markers written for None are -128 for BOOL, the minimum of int and long, NaN for
// floats and the empty string for STRING. Any other type is logged and the column is left
// unwritten.
void fill_column(PyObject* items, std::size_t nrow, flexible_col& column, const std::string& feature) {
  switch (column.type) {
    case flex_type_enum::BOOL: return fill_integers<signed char>(items, nrow, column, feature, -128);
    case flex_type_enum::INT32:
      return fill_integers<int>(items, nrow, column, feature, std::numeric_limits<int>::min());
    case flex_type_enum::INT64:
      return fill_integers<long>(items, nrow, column, feature, std::numeric_limits<long>::min());
    case flex_type_enum::FLOAT32: return fill_floats<float>(items, nrow, column, feature);
    case flex_type_enum::FLOAT64: return fill_floats<double>(items, nrow, column, feature);
    // An empty str and None both give the empty string, which column_to_list reads back as None.
    case flex_type_enum::STRING: return fill_cells(items, nrow, column, feature, std::string(), to_string);
    default: RUVO_LOG_ERROR << "undefined col type";
  }
}

void check_column(PyObject* items, std::size_t nrow, flex_type_enum type, const std::string& feature) {
  // Only text can be validated without filling; other types throw before any row is read.
  if (type != flex_type_enum::STRING) throw std::logic_error("only string columns are checked without filling");
  visit_items(items, nrow, type, feature, [](std::size_t, PyObject* item) {
    // text_of refuses anything that is not a str or bytes, and any str without a UTF-8 form; the
    // text itself is discarded.
    if (item != Py_None) text_of(item);
  });
}

PyObject* column_to_list(std::size_t nrow, const std::string& name, const RuvoFrame& frame) {
  const flexible_col column = frame.at(name);
  // Cell columns shorter than the frame are refused, because cells_to_list indexes them unchecked.
  if (has_cells(column.type) && column.size() < nrow) {
    throw std::out_of_range("column " + name + " holds fewer rows than the frame");
  }
  switch (column.type) {
    case flex_type_enum::BOOL:
      // Each conversion reverses fill_column: the type's missing marker becomes None.
      return cells_to_list(column.get<signed char>(), nrow,
                           [](signed char v) { return v == -128 ? new_none() : PyLong_FromLong(v); });
    case flex_type_enum::INT32:
      return cells_to_list(column.get<int>(), nrow, [](int v) {
        return v == std::numeric_limits<int>::min() ? new_none() : PyLong_FromLong(v);
      });
    case flex_type_enum::INT64:
      return cells_to_list(column.get<long>(), nrow, [](long v) {
        return v == std::numeric_limits<long>::min() ? new_none() : PyLong_FromLong(v);
      });
    case flex_type_enum::FLOAT32:
      // Any NaN becomes None, not only the one written for None.
      return cells_to_list(column.get<float>(), nrow,
                           [](float v) { return std::isnan(v) ? new_none() : PyFloat_FromDouble(v); });
    case flex_type_enum::FLOAT64:
      return cells_to_list(column.get<double>(), nrow,
                           [](double v) { return std::isnan(v) ? new_none() : PyFloat_FromDouble(v); });
    case flex_type_enum::STRING:
      return cells_to_list(column.get<std::string>(), nrow, [](const std::string& v) {
        // Bytes that are not valid UTF-8 make the decode fail, and cells_to_list raises that as
        // the Python error.
        return v.empty() ? new_none()
                         : PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
      });
    case flex_type_enum::DATETIME: return cells_to_list(column.get<tm>(), nrow, datetime_to_object);
    default:
      // Columns of other types are logged and returned as all None, so the caller still gets nrow
      // items.
      RUVO_LOG_ERROR << "unknown output types " << flex_type_enum_to_string(column.type);
      return none_list(nrow);
  }
}

}  // namespace ruvo
