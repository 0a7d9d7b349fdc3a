// Operator tables of the wrapper types.
#include "wrapper/slots.hpp"

namespace vesk::python {

// The number, sequence and mapping tables come with the operator support;
// until then the types answer only attribute access, calls, iteration,
// hashing and comparison.
void install_protocol_tables(PyTypeObject* /*type*/, std::uint64_t /*traits*/, bool /*numbers*/) {}

}  // namespace vesk::python
