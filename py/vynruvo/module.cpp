// The extension module cppruvo and its class model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "model.hpp"
#include "pipeline/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cppruvo, m) {
  if (!ruvo::python_version_matches(RUVO_PYTHON_VERSION, Py_GetVersion())) {
    throw std::runtime_error(ruvo::python_version_mismatch_message(RUVO_PYTHON_VERSION, Py_GetVersion()));
  }
  py::class_<cppruvo>(m, "model")
      .def(py::init<const std::string&, const std::string&>())
      .def("is_valid", &cppruvo::is_valid)
      .def("has_treeshap", &cppruvo::has_treeshap)
      .def("vyn_version", &cppruvo::vyn_version)
      .def("uuid", &cppruvo::uuid)
      .def("created_time", &cppruvo::created_time)
      .def("ruvo_version", &cppruvo::ruvo_version)
      .def("missing_values", &cppruvo::missing_values)
      .def("feature_names", &cppruvo::feature_names)
      .def("feature_types", &cppruvo::feature_types)
      .def("output_names", &cppruvo::output_names)
      .def("output_types", &cppruvo::output_types)
      .def("pred_contrib_names", &cppruvo::pred_contrib_names)
      .def("transformed_names", &cppruvo::transformed_names)
      .def("format_string", &cppruvo::format_string)
      .def("predict", &cppruvo::predict);
}
