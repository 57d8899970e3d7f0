#pragma once

// Values exchanged between generated UI classes and a UI backend: the
// markup's value types in a form both the in-memory and the Node backend
// can carry.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui_runtime/image_pixels.h"

namespace brennvale::ui {

using SharedString = std::string;

// Opaque #AARRGGBB.
struct Color {
  uint32_t argb = 0xFF000000;
  static Color FromRgb(uint8_t r, uint8_t g, uint8_t b) { return Color{0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b}; }
  bool operator==(const Color&) const = default;
};

// An RGBA8 pixel buffer, row-major without padding. Copies share the
// pixels (see ImagePixels). `serial` is the producer's number for the
// picture (a frame serial), 0 when it gives none: two pictures with
// different numbers are not compared byte by byte.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  ImagePixels rgba;
  uint64_t serial = 0;
  bool operator==(const Image& o) const {
    if (width != o.width || height != o.height) return false;
    if (rgba.SharesBufferWith(o.rgba)) return true;
    if (serial != 0 && o.serial != 0 && serial != o.serial) return false;
    return rgba == o.rgba;
  }
};

// Text with a colour and weight, for elements that show styled runs.
struct StyledText {
  SharedString text;
  Color color;
  int weight = 400;
  bool operator==(const StyledText&) const = default;
};

class ModelBase;

struct Value {
  enum class Kind { kVoid, kBool, kNumber, kString, kColor, kImage, kList, kStruct, kModel };
  struct Field;

  Kind kind = Kind::kVoid;
  bool boolean = false;
  double number = 0;
  std::string string;
  Color color;
  std::shared_ptr<const Image> image;
  std::vector<Value> list;
  std::vector<Field> fields;
  std::shared_ptr<ModelBase> model;

  Value() = default;
  static Value Bool(bool b) { Value v; v.kind = Kind::kBool; v.boolean = b; return v; }
  static Value Number(double d) { Value v; v.kind = Kind::kNumber; v.number = d; return v; }
  static Value String(std::string s) { Value v; v.kind = Kind::kString; v.string = std::move(s); return v; }
  static Value FromColor(Color c) { Value v; v.kind = Kind::kColor; v.color = c; return v; }
  static Value FromImage(Image img) { Value v; v.kind = Kind::kImage; v.image = std::make_shared<const Image>(std::move(img)); return v; }
  static Value List(std::vector<Value> items) { Value v; v.kind = Kind::kList; v.list = std::move(items); return v; }
  static Value Struct(std::vector<Field> f);
  static Value Model(std::shared_ptr<ModelBase> m) { Value v; v.kind = Kind::kModel; v.model = std::move(m); return v; }

  const Value* FieldValue(const std::string& name) const;
  bool operator==(const Value& other) const;
};

struct Value::Field {
  std::string name;
  Value value;
  bool operator==(const Field&) const = default;
};

inline Value Value::Struct(std::vector<Field> f) {
  Value v;
  v.kind = Kind::kStruct;
  v.fields = std::move(f);
  return v;
}

// Conversions the generated classes use; one overload per markup type.
inline Value ToValue(bool b) { return Value::Bool(b); }
inline Value ToValue(int i) { return Value::Number(i); }
inline Value ToValue(float f) { return Value::Number(f); }
inline Value ToValue(double d) { return Value::Number(d); }
inline Value ToValue(const SharedString& s) { return Value::String(s); }
inline Value ToValue(const char* s) { return Value::String(s); }
inline Value ToValue(Color c) { return Value::FromColor(c); }
inline Value ToValue(const Image& i) { return Value::FromImage(i); }
inline Value ToValue(const Value& v) { return v; }

template <typename T> struct FromValueTag {};
inline bool FromValue(const Value& v, FromValueTag<bool>) { return v.boolean; }
inline int FromValue(const Value& v, FromValueTag<int>) { return static_cast<int>(v.number); }
inline float FromValue(const Value& v, FromValueTag<float>) { return static_cast<float>(v.number); }
inline SharedString FromValue(const Value& v, FromValueTag<SharedString>) { return v.string; }
inline Color FromValue(const Value& v, FromValueTag<Color>) { return v.color; }
inline Image FromValue(const Value& v, FromValueTag<Image>) { return v.image ? *v.image : Image{}; }
inline Value FromValue(const Value& v, FromValueTag<Value>) { return v; }
inline void FromValue(const Value&, FromValueTag<void>) {}

template <typename T>
T As(const Value& v) {
  return FromValue(v, FromValueTag<T>{});
}

}  // namespace brennvale::ui
