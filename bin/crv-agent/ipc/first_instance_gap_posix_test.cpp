// The socket stand-in refuses a second first instance of a served name.
#include "ipc/pipe_test_support.h"

namespace crv::ipc::testing {

std::string first_instance_gap() { return {}; }

}  // namespace crv::ipc::testing
