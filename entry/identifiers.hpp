// Identifiers the extension declares; made at load.
#pragma once

#include "vesk/identifiers.hpp"

namespace vesk::python {

extern const property_ident_untyped property_defaults;  // defaults
extern const method_ident_untyped method_import_all_modules;  // importAllModules
extern const field_ident_untyped field_sign;  // _sign
extern const field_ident_untyped field_pyobj;  // _pyobj

}  // namespace vesk::python
