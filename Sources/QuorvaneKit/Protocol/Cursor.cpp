/*
 * Packs the cursor's position and its picture into compact binary payloads and reads them back.
 * Encoder and decoder must go through the fields in the same order, as nothing in the bytes marks
 * them.
 */
#include "QuorvaneKit/Protocol/Cursor.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <bit>

namespace quorvane {

namespace {
void putFloat(ByteWriter& w, float v) {
    // The float's bits travel unchanged as an integer, so the value comes back exactly.
    w.u32(std::bit_cast<std::uint32_t>(v));
}
float getFloat(ByteReader& r) {
    return std::bit_cast<float>(r.u32());
}
} // namespace

Bytes CursorPosition::encoded() const {
    ByteWriter w(size);
    putFloat(w, x);
    putFloat(w, y);
    w.u8(visible ? 1 : 0);
    w.u32(shape);
    return w.take();
}

CursorPosition CursorPosition::decode(ByteView payload) {
    ByteReader r(payload);
    CursorPosition p;
    p.x = getFloat(r);
    p.y = getFloat(r);
    // Any byte other than 0 counts as visible.
    p.visible = r.u8() != 0;
    p.shape = r.u32();
    return p;
}

Bytes CursorShape::encoded() const {
    ByteWriter w(headerSize + png.size());
    w.u32(id);
    putFloat(w, width);
    putFloat(w, height);
    putFloat(w, hotX);
    putFloat(w, hotY);
    w.bytes(png);
    return w.take();
}

CursorShape CursorShape::decode(ByteView payload) {
    ByteReader r(payload);
    CursorShape s;
    s.id = r.u32();
    s.width = getFloat(r);
    s.height = getFloat(r);
    s.hotX = getFloat(r);
    s.hotY = getFloat(r);
    // The picture has no length field: whatever follows the header belongs to it.
    s.png = r.rest();
    return s;
}

} // namespace quorvane
