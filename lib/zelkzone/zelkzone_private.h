// What the library's own files share and its callers do not see.
#pragma once

namespace zelkzone_private {

// Sets the calling thread's last error (zelkzone_last_error); returns it.
int SetLastError(int error);

}  // namespace zelkzone_private
