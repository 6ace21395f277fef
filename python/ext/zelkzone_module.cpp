// zelkzone._zelkzone: the C library's database, one-point and batch lookups
// for Python. The package's __init__.py wraps it; errors are raised as the
// package's exception classes (zelkzone._errors.from_code).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zelkzone.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// Raises the package's exception for a library error code; `context` names
// what failed (a path, a point) for the message and the exception's fields.
[[noreturn]] void Raise(int code, const py::dict& context) {
  py::object error = py::module_::import("zelkzone._errors")
                         .attr("from_code")(code, zelkzone_error_text(code), **context);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaisePoint(int code, double latitude, double longitude, py::object index) {
  py::dict context;
  context["latitude"] = latitude;
  context["longitude"] = longitude;
  context["index"] = index;
  Raise(code, context);
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An open database. Every call starts and ends holding the GIL, so the
// count of batch lookups running with the GIL released is kept under it;
// close() makes later calls fail and waits for those running to end.
class Database {
 public:
  Database(const std::string& path, bool verifyDigest, bool useIndexFile) : path_(path) {
    unsigned flags = 0;
    if (verifyDigest) flags |= ZELKZONE_OPEN_VERIFY_DIGEST;
    if (!useIndexFile) flags |= ZELKZONE_OPEN_NO_INDEX_FILE;
    int error = ZELKZONE_OK;
    {
      // An open may read the whole file (the digest) or build the index.
      py::gil_scoped_release unlocked;
      db_ = zelkzone_open_with(path.c_str(), flags, &error);
    }
    if (db_ == nullptr) {
      py::dict context;
      context["path"] = path;
      Raise(error, context);
    }
  }

  ~Database() { zelkzone_close(db_); }

  void Close() {
    if (db_ == nullptr || closing_) return;
    closing_ = true;
    while (running_ > 0) {
      py::gil_scoped_release unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zelkzone_close(db_);
    db_ = nullptr;
  }

  bool Closed() const { return db_ == nullptr || closing_; }
  const std::string& Path() const { return path_; }

  std::string Notice() { return zelkzone_db_notice(Open()); }
  int Precision() { return zelkzone_db_precision(Open()); }
  int FormatVersion() { return zelkzone_db_version(Open()); }
  std::string IndexOrigin() {
    switch (zelkzone_index_origin(Open())) {
      case ZELKZONE_INDEX_FILE:
        return "file";
      case ZELKZONE_INDEX_MEMORY:
        return "memory";
      default:
        return "none";
    }
  }

  // The zone ids holding the point, or its band's id when none does.
  std::vector<std::string> Lookup(double latitude, double longitude) {
    const zelkzone_db* db = Open();
    std::unique_ptr<zelkzone_answer, void (*)(zelkzone_answer*)> answer(
        zelkzone_lookup(db, latitude, longitude, nullptr), zelkzone_answer_free);
    if (answer == nullptr) RaisePoint(zelkzone_last_error(), latitude, longitude, py::none());
    const size_t count = zelkzone_answer_count(answer.get());
    std::vector<std::string> zones;
    if (count == 0) zones.emplace_back(zelkzone_fallback_zone(db, latitude, longitude));
    for (size_t i = 0; i < count; ++i) {
      const char* zone = zelkzone_answer_zone(answer.get(), i);
      if (zone == nullptr)
        RaisePoint(ZELKZONE_ERROR_DAMAGED_RECORD, latitude, longitude, py::none());
      zones.emplace_back(zone);
    }
    return zones;
  }

  // (codes, names, kinds): per point the index of its answer in names (-1
  // for none) and the library's code of the point; names the distinct
  // answers in the order of their first point.
  py::tuple LookupMany(const DoubleArray& latitudes, const DoubleArray& longitudes,
                       unsigned threads) {
    if (latitudes.ndim() != longitudes.ndim() ||
        !std::equal(latitudes.shape(), latitudes.shape() + latitudes.ndim(), longitudes.shape())) {
      throw py::value_error("latitudes and longitudes differ in shape");
    }
    const size_t count = static_cast<size_t>(latitudes.size());
    std::vector<py::ssize_t> shape(latitudes.shape(), latitudes.shape() + latitudes.ndim());
    py::array_t<int32_t> answers(shape);
    py::array_t<int32_t> codes(shape);
    std::unique_ptr<zelkzone_answer_table, void (*)(zelkzone_answer_table*)> table(
        zelkzone_answer_table_new(), zelkzone_answer_table_free);
    if (table == nullptr) throw std::bad_alloc();
    const zelkzone_db* db = Open();
    const double* lats = latitudes.data();
    const double* lons = longitudes.data();
    int32_t* answerData = answers.mutable_data();
    int32_t* codeData = codes.mutable_data();
    int result;
    ++running_;
    {
      py::gil_scoped_release unlocked;
      result =
          zelkzone_lookup_many(db, lats, lons, count, threads, table.get(), answerData, codeData);
    }
    --running_;
    if (result != ZELKZONE_OK) Raise(result, py::dict());
    py::list names;
    const size_t distinct = zelkzone_answer_table_count(table.get());
    for (size_t i = 0; i < distinct; ++i) names.append(zelkzone_answer_table_text(table.get(), i));
    return py::make_tuple(std::move(answers), std::move(names), std::move(codes));
  }

 private:
  // The database, or a ValueError when it is closed or closing.
  const zelkzone_db* Open() const {
    if (db_ == nullptr || closing_) throw py::value_error("I/O operation on a closed database");
    return db_;
  }

  const std::string path_;
  zelkzone_db* db_ = nullptr;
  bool closing_ = false;
  int running_ = 0;  // batch lookups running without the GIL
};

}  // namespace

PYBIND11_MODULE(_zelkzone, module) {
  module.doc() = "The zelkzone C library (use the zelkzone package).";
  module.def("library_version", &zelkzone_version);
  module.def("code_name", &zelkzone_code_name);
  module.def("error_text", &zelkzone_error_text);
  module.attr("IN_ZONE") = static_cast<int>(ZELKZONE_IN_ZONE);
  module.attr("ON_BORDER_VERTEX") = static_cast<int>(ZELKZONE_ON_BORDER_VERTEX);
  module.attr("ON_BORDER_SEGMENT") = static_cast<int>(ZELKZONE_ON_BORDER_SEGMENT);
  module.attr("NOT_IN_ZONE") = static_cast<int>(ZELKZONE_NOT_IN_ZONE);

  py::class_<Database>(module, "Database")
      .def(py::init<const std::string&, bool, bool>(), py::arg("path"), py::arg("verify_digest"),
           py::arg("use_index_file"))
      .def("close", &Database::Close)
      .def_property_readonly("closed", &Database::Closed)
      .def_property_readonly("path", &Database::Path)
      .def_property_readonly("notice", &Database::Notice)
      .def_property_readonly("precision", &Database::Precision)
      .def_property_readonly("format_version", &Database::FormatVersion)
      .def_property_readonly("index_origin", &Database::IndexOrigin)
      .def("lookup", &Database::Lookup, py::arg("latitude"), py::arg("longitude"))
      .def("lookup_many", &Database::LookupMany, py::arg("latitudes"), py::arg("longitudes"),
           py::arg("threads"));
}
