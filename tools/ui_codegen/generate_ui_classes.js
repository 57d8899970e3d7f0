#!/usr/bin/env node
// Reads a .slint file with the UI toolkit's own compiler and writes the C++
// accessor classes (namespace brennvale::ui) for its exported components,
// globals and structs. A compile error fails with file:line: message.
//
// usage: generate_ui_classes.js <runtime node_modules> <input.slint> <output.h>
'use strict';
const fs = require('fs');
const path = require('path');

const [modulesDir, input, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: generate_ui_classes.js <node_modules> <input.slint> <output.h>');
  process.exit(2);
}
// Message bodies flow their words through the toolkit's FlexboxLayout,
// which 1.16 still keeps behind this switch.
process.env.SLINT_ENABLE_EXPERIMENTAL_FEATURES = '1';
let slint;
try {
  slint = require(path.join(path.resolve(modulesDir), 'slint-ui', 'rust-module.cjs'));
} catch (e) {
  console.error(`UI runtime missing: cannot load slint-ui from ${modulesDir} (${e.message})`);
  process.exit(1);
}

const compiler = new slint.ComponentCompiler();
compiler.style = 'fluent';
const defs = compiler.buildFromPath(path.resolve(input));
let failed = false;
for (const d of compiler.diagnostics) {
  const where = `${d.fileName || input}:${d.lineNumber}:${d.columnNumber}`;
  if (d.level === 0) failed = true;
  console.error(`${where}: ${d.level === 0 ? 'error' : 'warning'}: ${d.message}`);
}
if (failed || Object.keys(defs).length === 0) process.exit(1);

// The compiler reports names and value kinds; exact types and signatures
// come from the declarations in the sources it read.
const sources = new Set();
function collect(file) {
  file = path.resolve(file);
  if (sources.has(file)) return;
  sources.add(file);
  const text = fs.readFileSync(file, 'utf8');
  for (const m of text.matchAll(/import\s*\{[^}]*\}\s*from\s*"([^"]+\.slint)"/g)) {
    const target = path.resolve(path.dirname(file), m[1]);
    if (fs.existsSync(target)) collect(target);
  }
}
collect(input);

const propTypes = new Map();
const outOnly = new Set();  // out properties: readable, not writable  // "Scope.name" and "name" -> type
const inOnly = new Set();  // in properties: the markup never writes them
const signatures = new Map();  // "Scope.name" -> {args, ret}
const structs = new Map();
for (const file of sources) {
  const text = fs.readFileSync(file, 'utf8').replace(/\/\/[^\n]*/g, '');
  const scopes = [...text.matchAll(/export\s+(?:global|component)\s+(\w+)/g)].map((m) => ({ name: m[1], at: m.index }));
  const scopeAt = (i) => { let s = ''; for (const sc of scopes) if (sc.at <= i) s = sc.name; return s; };
  for (const m of text.matchAll(/(in-out|in|out)?\s*property\s*<\s*([^>]+?)\s*>\s*([\w-]+)/g)) {
    propTypes.set(`${scopeAt(m.index)}.${m[3]}`, m[2]);
    if (m[1] === 'out') outOnly.add(`${scopeAt(m.index)}.${m[3]}`);
    if (m[1] === 'in') inOnly.add(`${scopeAt(m.index)}.${m[3]}`);
  }
  for (const m of text.matchAll(/callback\s+([\w-]+)\s*(?:\(([^)]*)\))?\s*(?:->\s*([\w\[\]-]+))?/g)) {
    const args = (m[2] || '').split(',').map((a) => a.trim()).filter(Boolean).map((a) => a.includes(':') ? a.split(':')[1].trim() : a);
    signatures.set(`${scopeAt(m.index)}.${m[1]}`, { args, ret: m[3] || 'void' });
  }
  for (const m of text.matchAll(/public\s+(?:pure\s+)?function\s+([\w-]+)\s*\(([^)]*)\)\s*(?:->\s*([\w\[\]-]+))?/g)) {
    const args = m[2].split(',').map((a) => a.trim()).filter(Boolean).map((a) => a.split(':')[1].trim());
    signatures.set(`${scopeAt(m.index)}.${m[1]}`, { args, ret: m[3] || 'void' });
  }
  for (const m of text.matchAll(/export\s+struct\s+(\w+)\s*\{([^}]*)\}/g)) {
    const fields = m[2].split(',').map((f) => f.trim()).filter(Boolean).map((f) => { const [n, t] = f.split(':').map((x) => x.trim()); return { name: n, type: t }; });
    structs.set(m[1], fields);
  }
}

function cxxType(t) {
  if (!t || t === 'void') return 'void';
  if (t === 'int') return 'int';
  if (['float', 'length', 'physical-length', 'duration', 'percent', 'angle', 'relative-font-size'].includes(t)) return 'float';
  if (t === 'bool') return 'bool';
  if (t === 'string') return 'SharedString';
  if (t === 'color' || t === 'brush') return 'Color';
  if (t === 'image') return 'Image';
  if (structs.has(t)) return t;
  const arr = /^\[(.+)\]$/.exec(t);
  if (arr) return `std::vector<${cxxType(arr[1])}>`;
  return 'Value';
}
const cxxName = (n) => n.replace(/-/g, '_');
const param = (t) => (['int', 'float', 'bool', 'Color'].includes(t) ? t : `const ${t}&`);

function accessors(scope, globalArg, props, callbacks, functions) {
  const out = [];
  for (const p of props) {
    const t = cxxType(propTypes.get(`${scope}.${p.name}`) || propTypes.get(p.name));
    const n = cxxName(p.name);
    if (!outOnly.has(`${scope}.${p.name}`)) {
      const setter = inOnly.has(`${scope}.${p.name}`) ? 'SetInputProperty' : 'SetProperty';
      out.push(`  void set_${n}(${param(t)} value) const { backend_->${setter}(${globalArg}, "${p.name}", ToValue(value)); }`);
      // A shared row model: later row changes reach the window one row at a time.
      const rowType = /^std::vector<(.+)>$/.exec(t);
      if (rowType) {
        out.push(`  void set_${n}(std::shared_ptr<VectorModel<${rowType[1]}>> model) const {`);
        out.push(`    backend_->SetProperty(${globalArg}, "${p.name}", Value::Model(std::move(model)));`, '  }');
      }
    }
    out.push(`  ${t} get_${n}() const { return As<${t}>(backend_->GetProperty(${globalArg}, "${p.name}")); }`);
  }
  const invocable = (name, isCallback) => {
    const sig = signatures.get(`${scope}.${name}`) || { args: [], ret: 'void' };
    const args = sig.args.map(cxxType);
    const ret = cxxType(sig.ret);
    const n = cxxName(name);
    const plist = args.map((a, i) => `${param(a)} arg${i}`).join(', ');
    const vals = args.map((a, i) => `ToValue(arg${i})`).join(', ');
    out.push(`  ${ret} invoke_${n}(${plist}) const {`);
    out.push(`    std::vector<Value> args{${vals}};`);
    out.push(ret === 'void' ? `    backend_->Invoke(${globalArg}, "${name}", args);` : `    return As<${ret}>(backend_->Invoke(${globalArg}, "${name}", args));`);
    out.push('  }');
    if (isCallback) {
      const unpack = args.map((a, i) => `As<${a}>(args[${i}])`).join(', ');
      out.push(`  template <typename F> void on_${n}(F&& handler) const {`);
      // A handler without arguments reads none, so it neither names nor checks them.
      const received = args.length ? 'std::span<const Value> args' : 'std::span<const Value>';
      out.push(`    backend_->SetHandler(${globalArg}, "${name}", [h = std::forward<F>(handler)](${received}) -> Value {`);
      if (args.length) out.push(`      if (args.size() < ${args.length}) return Value{};`);
      out.push(ret === 'void' ? `      h(${unpack});\n      return Value{};` : `      return ToValue(h(${unpack}));`);
      out.push('    });');
      out.push('  }');
    }
  };
  callbacks.forEach((c) => invocable(c, true));
  functions.forEach((f) => invocable(f, false));
  return out;
}

const lines = [];
const base = path.basename(input);
lines.push(`// Generated from ${base} by tools/ui_codegen/generate_ui_classes.js. Do not edit.`);
lines.push('#pragma once', '', '#include <memory>', '#include <span>', '#include <string>', '#include <utility>', '#include <vector>', '');
lines.push('#include "gui/ui_runtime/component_backend.h"', '#include "gui/ui_runtime/interface_description.h"', '#include "gui/ui_runtime/motion_preference.h"', '#include "gui/ui_runtime/ui_value.h"', '#include "gui/ui_runtime/vector_model.h"', '#include "gui/ui_runtime/window_handle.h"', '');
lines.push('namespace brennvale::ui {', '');

// Before the structs: a struct's own conversion may convert a list field.
// Every generated header carries them; one translation unit may include several.
lines.push('#ifndef BV_UI_GENERATED_LIST_CONVERSIONS', '#define BV_UI_GENERATED_LIST_CONVERSIONS');
lines.push('template <typename T> inline Value ToValue(const std::vector<T>& rows) {');
lines.push('  std::vector<Value> items;', '  for (const auto& r : rows) items.push_back(ToValue(r));', '  return Value::List(std::move(items));', '}');
lines.push('template <typename T> inline std::vector<T> FromValue(const Value& v, FromValueTag<std::vector<T>>) {');
lines.push('  std::vector<T> rows;', '  if (v.model) {', '    for (size_t i = 0; i < v.model->RowCount(); ++i) rows.push_back(As<T>(v.model->RowValue(i)));', '    return rows;', '  }');
lines.push('  for (const auto& item : v.list) rows.push_back(As<T>(item));', '  return rows;', '}', '#endif', '');

// Types and globals that several components share are guarded like the
// list conversions, so one translation unit can include their headers together.
const guardOpen = (name) => lines.push(`#ifndef BV_UI_GENERATED_TYPE_${name}`, `#define BV_UI_GENERATED_TYPE_${name}`);
// A struct comes after the structs its fields name, whichever file
// declared them first.
const orderedStructs = new Map();
const placingStructs = new Set();
function placeStruct(name) {
  if (orderedStructs.has(name) || placingStructs.has(name) || !structs.has(name)) return;
  placingStructs.add(name);
  for (const f of structs.get(name)) {
    for (const m of (f.type || '').matchAll(/\w+/g)) placeStruct(m[0]);
  }
  orderedStructs.set(name, structs.get(name));
}
for (const name of structs.keys()) placeStruct(name);
for (const [name, fields] of orderedStructs) {
  guardOpen(name);
  lines.push(`struct ${name} {`);
  for (const f of fields) lines.push(`  ${cxxType(f.type)} ${cxxName(f.name)}{};`);
  lines.push(`  bool operator==(const ${name}&) const = default;`, '};');
  lines.push(`inline Value ToValue(const ${name}& s) {`);
  lines.push(`  return Value::Struct({${fields.map((f) => `{"${f.name}", ToValue(s.${cxxName(f.name)})}`).join(', ')}});`, '}');
  lines.push(`inline ${name} FromValue(const Value& v, FromValueTag<${name}>) {`, `  ${name} s;`);
  for (const f of fields) lines.push(`  if (const Value* f = v.FieldValue("${f.name}")) s.${cxxName(f.name)} = As<${cxxType(f.type)}>(*f);`);
  lines.push('  return s;', '}', '#endif', '');
}
const globalsSeen = new Map();
const components = Object.values(defs);
for (const def of components) {
  for (const g of def.globals) if (!globalsSeen.has(g)) globalsSeen.set(g, def);
}
for (const [g, def] of globalsSeen) {
  guardOpen(cxxName(g));
  lines.push(`class ${cxxName(g)} {`, ' public:', `  explicit ${cxxName(g)}(ComponentBackend* backend) : backend_(backend) {}`);
  lines.push(...accessors(g, `"${g}"`, def.globalProperties(g) || [], def.globalCallbacks(g) || [], def.globalFunctions(g) || []));
  lines.push(' private:', '  ComponentBackend* backend_;', '};', '#endif', '');
}

const describe = (props, callbacks, functions) =>
  `{{${props.map((p) => `{"${p.name}", ${p.valueType}}`).join(', ')}}, {${callbacks.map((c) => `"${c}"`).join(', ')}}, {${functions.map((f) => `"${f}"`).join(', ')}}}`;

for (const def of components) {
  const n = cxxName(def.name);
  lines.push(`class ${n} {`, ' public:');
  lines.push(`  static std::shared_ptr<${n}> create(BackendFactory& factory = CurrentBackendFactory()) {`);
  lines.push(`    auto backend = factory.Create("${def.name}");`);
  lines.push('    if (!backend) return nullptr;  // the factory logged why');
  lines.push(`    return std::shared_ptr<${n}>(new ${n}(std::move(backend)));`, '  }');
  lines.push('  void show() const { backend_->Show(); }', '  void hide() const { backend_->Hide(); }');
  lines.push('  WindowHandle window() const { return WindowHandle(backend_.get()); }');
  lines.push('  template <typename G> G global() const { return G(backend_.get()); }');
  lines.push('  ComponentBackend& backend() const { return *backend_; }');
  lines.push(...accessors(def.name, '""', def.properties, def.callbacks, def.functions));
  lines.push('  // The interface as this header was generated; a test compares it with the runtime.');
  lines.push('  static InterfaceDescription Interface() {');
  lines.push('    InterfaceDescription d;');
  lines.push(`    d.file = "${base}";`);
  lines.push(`    d.component = ${describe(def.properties, def.callbacks, def.functions)};`);
  for (const g of def.globals) {
    lines.push(`    d.globals["${g}"] = ${describe(def.globalProperties(g) || [], def.globalCallbacks(g) || [], def.globalFunctions(g) || [])};`);
  }
  lines.push('    return d;', '  }');
  lines.push(' private:', `  explicit ${n}(std::unique_ptr<ComponentBackend> backend) : backend_(std::move(backend)) {}`);
  lines.push('  std::unique_ptr<ComponentBackend> backend_;');
  // After backend_, so it is written at creation and unregistered before the backend goes.
  if (def.globals.includes('Motion')) lines.push('  MotionSubscription motion_{backend_.get()};');
  lines.push('};', '');
}
lines.push('}  // namespace brennvale::ui', '');
fs.mkdirSync(path.dirname(output), { recursive: true });
fs.writeFileSync(output, lines.join('\n'));
