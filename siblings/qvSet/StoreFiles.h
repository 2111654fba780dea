// The store's folder and file, private to the user: the store holds the product's settings of one
// user. Each system keeps them private in its own way.
#pragma once

#include <string>

#include "qvResult.h"

namespace qvset {

// The user's data folder, made when missing (it may be shared with other parts of the product);
// NotFound when there is none.
qv::Result PrepareDataFolder(std::string& folder);

// Removes a file: true when it is gone or was not there, false (traced) when it stays.
bool RemoveStoreFile(const std::string& path);

// The folder must be the user's own and closed to everybody else.
qv::Result EnsurePrivateFolder(const std::string& folder);

// Creates the file when missing, never through a link, and checks that it is the user's own
// regular file, closed to everybody else; `fresh`: it must not be there yet.
qv::Result PreparePrivateFile(const std::string& path, bool fresh);

}  // namespace qvset
