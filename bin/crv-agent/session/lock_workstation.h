// Locking the workstation for the viewer's SpecialAction: LockWorkStation runs on the blocking
// pool, so the caller returns at once; a refusal is logged, never reported to the viewer.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace crv {

void lock_workstation(boost::asio::thread_pool& pool);

}  // namespace crv
