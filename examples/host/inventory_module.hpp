// A host module for Python code: the class inventory.Shelf and the function
// inventory.restock, which waits for a worker thread.
#pragma once

#include "vesk/vesk.hpp"

// Shelf(label): the field label, put(item, count=1) and count(item).
vesk::Class_Generic shelf_class();

// Defines the module; a start-up handler of level InitLevel::Classes.
void register_inventory_module();
