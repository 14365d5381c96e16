// The extension module cppruvo and its class model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

#include "model.hpp"
#include "pipeline/version.hpp"

namespace py = pybind11;

namespace {

// model.__new__(model) makes an object that no constructor has run on: its cast
// would hand out unconstructed storage, so the holder is checked first.
bool constructed(py::handle self) {
  return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed();
}

cppruvo& initialised(py::handle self) {
  if (!py::isinstance<cppruvo>(self)) throw py::type_error("the method's object is not a cppruvo.model");
  if (!constructed(self))
    throw py::type_error("model is not initialised: create it with cppruvo.model(archive_path, lib_dir)");
  return self.cast<cppruvo&>();
}

// A method that refuses an object that was never initialised.
template <typename R, typename... Args>
auto method(R (cppruvo::*member)(Args...) const) {
  return [member](py::handle self, Args... args) -> R {
    return (initialised(self).*member)(std::forward<Args>(args)...);
  };
}
template <typename R, typename... Args>
auto method(R (cppruvo::*member)(Args...)) {
  return [member](py::handle self, Args... args) -> R {
    return (initialised(self).*member)(std::forward<Args>(args)...);
  };
}

}  // namespace

PYBIND11_MODULE(cppruvo, m) {
  if (!ruvo::python_version_matches(RUVO_PYTHON_VERSION, Py_GetVersion())) {
    throw std::runtime_error(ruvo::python_version_mismatch_message(RUVO_PYTHON_VERSION, Py_GetVersion()));
  }
  py::class_<cppruvo> model(m, "model");
  model.def(py::init<const std::string&, const std::string&>());
  // pybind11 silently ignores __init__ on a live object; refuse it instead. The
  // wrapper is not named __init__, so pybind11 does not treat it as a constructor.
  py::object construct = model.attr("__init__");
  model.attr("__init__") = py::cpp_function(
      [construct](py::handle self, py::object archive_path, py::object lib_dir) {
        if (!py::isinstance<cppruvo>(self)) throw py::type_error("the method's object is not a cppruvo.model");
        if (constructed(self)) throw py::type_error("model is already initialised");
        construct(self, std::move(archive_path), std::move(lib_dir));
      },
      py::name("model"), py::is_method(model));
  model.def("is_valid", method(&cppruvo::is_valid))
      .def("has_treeshap", method(&cppruvo::has_treeshap))
      .def("vyn_version", method(&cppruvo::vyn_version))
      .def("uuid", method(&cppruvo::uuid))
      .def("created_time", method(&cppruvo::created_time))
      .def("ruvo_version", method(&cppruvo::ruvo_version))
      .def("missing_values", method(&cppruvo::missing_values))
      .def("feature_names", method(&cppruvo::feature_names))
      .def("feature_types", method(&cppruvo::feature_types))
      .def("output_names", method(&cppruvo::output_names))
      .def("output_types", method(&cppruvo::output_types))
      .def("pred_contrib_names", method(&cppruvo::pred_contrib_names))
      .def("transformed_names", method(&cppruvo::transformed_names))
      .def("format_string", method(&cppruvo::format_string))
      .def("predict", method(&cppruvo::predict));
}
