// The extension module cppruvo and its class model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <utility>

#include "model.hpp"
#include "pipeline/version.hpp"

namespace py = pybind11;

namespace {

// model.__new__(model) makes an object that no constructor has run on: its cast
// would hand out unconstructed storage, so the holder is checked first.
bool constructed(py::handle self) {
  // pybind11 sets the holder flag only after a constructor has stored the object, so an instance
  // made by `__new__` alone reads false here.
  return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed();
}

// Resolves `self` for a bound method. The type is checked first because `constructed` reinterprets
// `self` as a pybind11 instance, which only a `cppruvo` object is. The cast runs only once both
// checks pass.
cppruvo& initialised(py::handle self) {
  if (!py::isinstance<cppruvo>(self)) throw py::type_error("the method's object is not a cppruvo.model");
  if (!constructed(self))
    throw py::type_error("model is not initialised: create it with cppruvo.model(archive_path, lib_dir)");
  return self.cast<cppruvo&>();
}

// A method that refuses an object that was never initialised.
template <typename R, typename... Args>
auto method(R (cppruvo::*member)(Args...) const) {
  // Takes `self` as a plain handle rather than `cppruvo&`, so pybind11 does no cast of its own
  // before `initialised` has checked the object. The other arguments keep the member's declared
  // types.
  return [member](py::handle self, Args... args) -> R {
    return (initialised(self).*member)(std::forward<Args>(args)...);
  };
}
// Overload for non-const members. Among the bound members, only `predict` needs it.
template <typename R, typename... Args>
auto method(R (cppruvo::*member)(Args...)) {
  return [member](py::handle self, Args... args) -> R {
    return (initialised(self).*member)(std::forward<Args>(args)...);
  };
}

// The class docstring. It states the one-call-at-a-time rule that `predict` enforces with its
// mutex.
const char* const model_doc = R"(A loaded scoring pipeline.

model(archive_path, lib_dir, /) loads the pipeline archive (a zip file) at
archive_path; lib_dir is the directory of companion files that some steps load
(runtime libraries, tokeniser files): pass "" when the pipeline needs none.
Every argument of every method is positional: keywords raise TypeError.
One model scores one call at a time; load one model per thread for parallel
scoring.)";

// Docstrings open with a text signature, which inspect.signature and help() read.
const char* const init_doc = R"(model(self, archive_path, lib_dir, /)
--

Loads the pipeline archive at archive_path (str or bytes).

lib_dir (str or bytes) is the directory of companion files that steps load;
"" when the pipeline needs none. An archive that cannot be read, is a
directory, is not a zip file or has no pipeline entry raises IndexError
("map::at"), with an ERROR line on stderr that says why; broken archive data
raises ValueError naming what is wrong. A model cannot be initialised twice.)";

// Opens with a text signature line followed by `--`, which pybind11 and `inspect` take as the
// signature. The lines after the blank line are the description.
const char* const predict_doc = R"(predict(self, data, nrow, contribs, contribs_original, intervals, verbose, /)
--

Scores nrow rows and returns one list per returned column.

data: a list holding one list (or other iterable) per feature, in the order
  of feature_names(): data[i] is the column of feature i, not row i. Fewer
  columns than features leave the missing features at zero and the empty
  string; more raise ValueError. None is a missing value.
nrow: the number of rows (int >= 0); every column needs at least nrow
  values, later values are ignored.
contribs: return contribution columns instead of predictions; their display
  names are in pred_contrib_names() afterwards.
contribs_original: with contribs, return the contributions mapped onto the
  original input features instead of the model's own inputs.
intervals: append the lower and upper bounds of the prediction interval
  (single-output regressions exported with an interval; ValueError otherwise
  and together with contribs).
verbose: also return every other column of the pipeline, in name order, and
  let the steps write informational lines.

Returns a list of nrow-long lists, in the order of output_names() after the
call. Missing values come back as None (NaN, the empty string, the integer
missing values); bool columns come back as the ints 1 and 0; datetimes as
naive local datetime.datetime. A value that does not fit its feature's type
raises RuntimeError naming the feature, the row and the accepted values; a
column shorter than nrow raises IndexError naming the feature.
After the call output_names() describes the columns returned by this call
and pred_contrib_names() those of the last call with contribs.)";

}  // namespace

// The import fails with this exception when the running interpreter's version does not match
// `RUVO_PYTHON_VERSION`. This happens before any class is registered.
PYBIND11_MODULE(cppruvo, m) {
  if (!ruvo::python_version_matches(RUVO_PYTHON_VERSION, Py_GetVersion())) {
    throw std::runtime_error(ruvo::python_version_mismatch_message(RUVO_PYTHON_VERSION, Py_GetVersion()));
  }
  // The signatures are in the docstrings, in the form inspect reads.
  py::options options;
  // Without this, pybind11 would prepend its own generated signature to every docstring, ahead of
  // the hand-written text signatures. The setting lasts while `options` lives, which covers every
  // definition in this block.
  options.disable_function_signatures();
  m.doc() = "Scoring runtime for exported machine-learning pipelines: see cppruvo.model.";
  // Each method below takes `self` as a handle, so the class needs no further options here.
  py::class_<cppruvo> model(m, "model", model_doc);
  // `pos_only` makes `model(archive_path=...)` raise `TypeError`, as the docstrings state.
  model.def(py::init<const std::string&, const std::string&>(), py::arg("archive_path"), py::arg("lib_dir"),
            py::pos_only());
  // pybind11 silently ignores __init__ on a live object; refuse it instead. The
  // wrapper is not named __init__, so pybind11 does not treat it as a constructor.
  using path = py::typing::Union<py::str, py::bytes>;
  // The generated constructor is saved before `__init__` is replaced, because the replacement
  // calls it to do the real construction.
  py::object construct = model.attr("__init__");
  // The path parameters are annotated as `str` or `bytes` and passed on unchanged. The saved
  // constructor then converts them to `std::string`.
  model.attr("__init__") = py::cpp_function(
      [construct](py::handle self, path archive_path, path lib_dir) {
        // This check comes before `constructed` for the same reason as in `initialised`: a foreign
        // object must not be read as a pybind11 instance.
        if (!py::isinstance<cppruvo>(self)) throw py::type_error("the method's object is not a cppruvo.model");
        // A second `__init__` would otherwise be ignored, leaving the old pipeline in place while
        // the caller believes a new archive was loaded.
        if (constructed(self)) throw py::type_error("model is already initialised");
        // Runs the generated constructor, which builds the `cppruvo` and sets the holder flag that
        // `constructed` reads.
        construct(self, std::move(archive_path), std::move(lib_dir));
      },
      py::name("model"), py::is_method(model), py::arg("archive_path"), py::arg("lib_dir"), py::pos_only(),
      py::doc(init_doc));
  // Every getter goes through `method`. On a model made by `__new__` alone, each therefore raises
  // `TypeError` instead of reading unconstructed storage.
  model.def("is_valid", method(&cppruvo::is_valid),
           "is_valid(self, /)\n--\n\n"
           "True for every model that finished loading.")
      .def("has_treeshap", method(&cppruvo::has_treeshap),
           "has_treeshap(self, /)\n--\n\n"
           "True when at least one step computes contributions (predict with contribs).")
      .def("vyn_version", method(&cppruvo::vyn_version),
           "vyn_version(self, /)\n--\n\n"
           "The exporter's version recorded in the archive, or \"\".")
      .def("uuid", method(&cppruvo::uuid),
           "uuid(self, /)\n--\n\n"
           "The pipeline's identifier recorded in the archive, or \"\".")
      .def("created_time", method(&cppruvo::created_time),
           "created_time(self, /)\n--\n\n"
           "When the pipeline was created, in seconds since 1970-01-01 UTC; 0 when not recorded.")
      .def("ruvo_version", method(&cppruvo::ruvo_version),
           "ruvo_version(self, /)\n--\n\n"
           "The version of this runtime, whatever the pipeline.")
      .def("missing_values", method(&cppruvo::missing_values),
           "missing_values(self, /)\n--\n\n"
           "The texts the pipeline treats as missing values, as recorded in the archive.")
      .def("feature_names", method(&cppruvo::feature_names),
           "feature_names(self, /)\n--\n\n"
           "The input features in the order predict expects its columns.")
      .def("feature_types", method(&cppruvo::feature_types),
           "feature_types(self, /)\n--\n\n"
           "The type of each feature (\"bool\", \"int32\", \"int64\", \"float32\", \"float64\", \"string\", ...).")
      .def("output_names", method(&cppruvo::output_names),
           "output_names(self, /)\n--\n\n"
           "The names of the columns the last predict returned, in order; the pipeline's outputs before "
           "the first call.")
      .def("output_types", method(&cppruvo::output_types),
           "output_types(self, /)\n--\n\n"
           "The types of the pipeline's outputs; after a predict with intervals on a single output, three "
           "entries (the output and its two bounds), kept by later calls.")
      .def("pred_contrib_names", method(&cppruvo::pred_contrib_names),
           "pred_contrib_names(self, /)\n--\n\n"
           "The display names of the contribution columns returned by the last predict with contribs, in "
           "order; empty before such a call.")
      .def("transformed_names", method(&cppruvo::transformed_names),
           "transformed_names(self, /)\n--\n\n"
           "The names of the pipeline's transformed columns.")
      .def("format_string", method(&cppruvo::format_string),
           "format_string(self, /)\n--\n\n"
           "The pipeline's format strings, a dict in ascending key order.")
      .def("predict", method(&cppruvo::predict), py::arg("data"), py::arg("nrow"), py::arg("contribs"),
           py::arg("contribs_original"), py::arg("intervals"), py::arg("verbose"), py::pos_only(),
           predict_doc);
}
