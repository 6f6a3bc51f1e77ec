// Reading and writing records of the object model as JSON.
//
// Writing gives the compact wire form: keys in declared order, empty fields left out where the
// record says so, maps in ascending key order. Reading matches keys exactly and ignores keys
// the record does not have; a missing key leaves its field empty.
//
// The two templates are instantiated for each record type in the file that defines the
// record's fields (see lib/k8s/codec.h), so this header stays light.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace k8s {

struct DecodeOptions {
  // For files written by people: a key that names no field and a key given twice are errors,
  // and a key that matches no field exactly may match one without regard to case.
  bool strict = false;
};

template <class T>
std::string toJSON(const T& value);

template <class T>
base::Result<T> fromJSON(std::string_view text, const DecodeOptions& options = {});

}  // namespace k8s
