// Python lists to typed frame columns and back, without a cast per cell.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

#include "flexible_type/ruvo_frame.hpp"

namespace ruvo {

// Fills the first `nrow` cells of `column` (sized already) from the items of
// the Python list `items`: None is the type's missing value, other values
// follow the accepted conversions of the type. Throws pybind11::cast_error on a
// refused value (its message names `feature`, the row and the accepted values)
// and raises IndexError (error_already_set) on a short list.
// Columns of types that cannot be filled are left alone with an ERROR line.
void fill_column(PyObject* items, std::size_t nrow, flexible_col& column, const std::string& feature);

// Checks what fill_column would for a string column, without storing: the
// same errors for the same values.
void check_column(PyObject* items, std::size_t nrow, flex_type_enum type, const std::string& feature);

// A new list of `nrow` items from the frame column `name` (std::out_of_range
// "map::at" when the frame lacks it); missing values become None.
PyObject* column_to_list(std::size_t nrow, const std::string& name, const RuvoFrame& frame);

}  // namespace ruvo
