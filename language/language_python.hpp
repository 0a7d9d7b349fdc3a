// LanguagePython: Python as one of the host's languages.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic language_python_class();
// The single instance, made on first request.
Any language_python_instance();

}  // namespace vesk::python
