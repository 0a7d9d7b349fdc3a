#include "language/logging_bridge.hpp"

#include "entry/host_api.hpp"
#include "language/evaluation.hpp"

namespace vesk::python {
namespace {

constexpr const char16_t* k_script =
    u"\n"
    u"import logging\n"
    u"\n"
    u"class VeskLogHandler(logging.Handler):\n"
    u"    def emit(self, record):\n"
    u"        msg = self.format(record)\n"
    u"        vesk.get_logger().log(\n"
    u"            vesk.LogRecord(record.levelno, msg)\n"
    u"        )\n"
    u"\n"
    u"root = logging.getLogger()\n"
    u"root.setLevel(logging.INFO)\n"
    u"root.addHandler(VeskLogHandler())\n";

}  // namespace

void run_logging_bridge() {
  python_ensure_initialized();
  language_python_evaluate_method(Any(), String(k_script), None(), None(), None());
}

}  // namespace vesk::python
