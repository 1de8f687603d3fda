// The product and edition names: what the program calls itself, and what a product key names.
#include "enrol/vendor_constants.h"

const char kv_product_name[] = "KESTRAVONIX";
const char kv_edition_name[] = "TALIX9";
