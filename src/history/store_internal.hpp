#pragma once
// Internals of the history store, declared for the export and the tests: the layout of the
// file.

#include <string>

#include "history/store.hpp"

namespace tarnvale::history::internal {

// The file layout: a JSON array indented by two spaces per level, [] when empty, null for no
// list, no trailing newline.
std::string EncodeFile(const RecordList& list);
// The stored form of `r`: its object as the file holds it, with the indentation it has there,
// without the comma and line feed between records.
std::string StoredForm(const Record& r);

}  // namespace tarnvale::history::internal
