// How many workers the pool is to have: the TARNU_VEC_THREADS setting.
#pragma once

#include <cstddef>

namespace tarnu_vec {

// One worker per logical processor that the process may run on (at most
// 65535), or TARNU_VEC_THREADS (a positive decimal integer) up to 4 per processor; a value refused or capped is answered on
// standard error (store/pool/setting_report.h).
std::size_t configured_worker_count();

}  // namespace tarnu_vec
