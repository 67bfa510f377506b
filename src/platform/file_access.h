// What this process may do with a path, asked before the work that needs it.
#pragma once

#include <string>

namespace imgbatch::platform {

// 0 when this process may read the file at `path`, else the errno that says why not.
int ReadAccessError(const std::string& path);
// 0 when this process may create files in the folder `folder`, else the errno.
int CreateAccessError(const std::string& folder);

}  // namespace imgbatch::platform
