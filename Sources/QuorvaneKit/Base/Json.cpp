/*
 * Turns JSON text into values and back, and backs the templates that code each field. Library
 * exceptions raised while parsing or writing are rethrown as JsonError, so callers handle one
 * error type. Parsing and writing each enforce the nesting bound themselves, and ObjectReader
 * gives its typed getters one lookup in which a null counts as missing.
 */
#include "QuorvaneKit/Base/Json.hpp"

namespace quorvane::json {

namespace {

// Refuses what nlohmann would quietly turn into null or replace.
void checkWritable(const Value& value, int depth) {
    // Tested before descending, so the recursion ends just past maxDepth however deep the value
    // goes.
    if (depth > maxDepth) fail("nesting deeper than " + std::to_string(maxDepth));
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        fail("a number that JSON cannot express");
    if (value.is_structured())
        for (const auto& item : value)
            checkWritable(item, depth + 1);
}

} // namespace

void fail(const std::string& what) {
    throw JsonError(what);
}

std::string kindName(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return "a truth value";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return "a number";
    case Value::value_t::string:
        return "text";
    case Value::value_t::array:
        return "a list";
    case Value::value_t::object:
        return "an object";
    default:
        return "something else";
    }
}

Value parse(std::string_view text) {
    // The outermost object or list arrives with depth 0, so 32 nested levels pass and the 33rd
    // fails as it opens. The JsonError thrown here is no nlohmann exception, so it passes the
    // catch below unchanged.
    auto limitDepth = [](int depth, Value::parse_event_t event, Value&) {
        if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
            depth >= maxDepth)
            fail("nesting deeper than " + std::to_string(maxDepth));
        return true;
    };
    try {
        // The last two arguments make the library throw on bad input and treat comments as syntax
        // errors.
        return Value::parse(text.begin(), text.end(), limitDepth, true, false);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(std::string("not valid JSON: ") + e.what());
    }
}

Value parse(ByteView bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string writeText(const Value& value) {
    checkWritable(value, 0);
    try {
        // No indent gives the compact form, non-ASCII text stays as UTF-8 rather than escapes, and
        // strict makes bad UTF-8 throw.
        return value.dump(-1, ' ', false, Value::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(std::string("cannot write JSON: ") + e.what());
    }
}

Bytes write(const Value& value) {
    return toBytes(writeText(value));
}

// Only borrows the value, which must outlive the reader.
ObjectReader::ObjectReader(const Value& value) : value_(&value) {
    if (!value.is_object()) fail("expected an object, found " + kindName(value));
}

// Relies on owned_ being declared before value_; the pointer leads into this very object, so a
// memberwise copy would point at the other reader's value.
ObjectReader::ObjectReader(Value&& value) : owned_(std::move(value)), value_(&owned_) {
    if (!owned_.is_object()) fail("expected an object, found " + kindName(owned_));
}

const Value* ObjectReader::find(std::string_view key) const {
    // The pointer returned leads into the object being read and lasts no longer than it.
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
}

bool ObjectReader::has(std::string_view key) const {
    return find(key) != nullptr;
}

} // namespace quorvane::json
