#include "mail/mime/gmime_runtime.hpp"

// GMime's headers use open() flags without including <fcntl.h> themselves.
#include <fcntl.h>
#include <gmime/gmime.h>

#include <mutex>

namespace pelso::mime {

void ensure_gmime_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace pelso::mime
