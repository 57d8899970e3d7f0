/*
 * Looks up struct fields by name and compares values by kind, recursing through lists and structs.
 */
#include "gui/ui_runtime/ui_value.h"

#include "gui/ui_runtime/vector_model.h"

namespace brennvale::ui {

// The first match wins; the pointer aims into `fields`, so changing that vector can invalidate it.
const Value* Value::FieldValue(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kVoid: return true;
    case Kind::kBool: return boolean == o.boolean;
    case Kind::kNumber: return number == o.number;
    case Kind::kString: return string == o.string;
    case Kind::kColor: return color == o.color;
    // Shared or two null pointers match without a look at the pixels; one null never equals an
    // image.
    case Kind::kImage: return image == o.image || (image && o.image && *image == *o.image);
    case Kind::kList: return list == o.list;
    // Order counts: {a, b} differs from {b, a}.
    case Kind::kStruct: return fields == o.fields;
    // Identity, not rows: two models with equal contents differ.
    case Kind::kModel: return model == o.model;
  }
  return false;
}

}  // namespace brennvale::ui
