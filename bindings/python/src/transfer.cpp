// The blob-transfer messages as Python values, and transfer stream ids.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>

#include "base/compact_reader.h"
#include "blob.h"
#include "brimholt/transfer_wire.h"
#include "convert.h"
#include "rpc_errors.h"
#include "zura/node/zura_node.h"

namespace zav::python {

namespace exc {
const ExceptionClass TransferError(
    "TransferError",
    "Raised on transfer operations: content not found, holder discovery failure, hash mismatch, "
    "engine-not-installed, manifest decode, unsafe path, or transport failures. Catch with `except "
    "TransferError:`.");
}

namespace {

using brimholt::TransferControl;
using brimholt::TransferHeader;

constexpr uint64_t kTransferBit = 0x2000'0000'0000'0000ull;
constexpr uint64_t kTransferMask = 0x2001'0000'0000'0000ull;
constexpr uint64_t kNonceMask = 0xFFFF'FFFF'FFFFull;

py::object transfer_not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

[[noreturn]] void raise_wire_decode(const base::CompactError& err) {
  throw py::value_error("decode failed: " + err.to_string());
}

// Decoded here rather than by the core codec so the message carries the
// compact decoder's own description of the fault.
TransferControl decode_control(std::string_view b) {
  base::compact::Reader r({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  auto tag = r.enum_index();
  if (!tag) raise_wire_decode(tag.error());
  if (*tag != 0) raise_wire_decode(base::CompactError{base::CompactErrorKind::InvalidValue});
  auto hash = r.fixed<32>();
  if (!hash) raise_wire_decode(hash.error());
  return TransferControl::request(*hash);
}

TransferHeader decode_header(std::string_view b) {
  base::compact::Reader r({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  auto tag = r.enum_index();
  if (!tag) raise_wire_decode(tag.error());
  if (*tag == 1) return TransferHeader::not_found();
  if (*tag != 0) raise_wire_decode(base::CompactError{base::CompactErrorKind::InvalidValue});
  auto len = r.u64();
  if (!len) raise_wire_decode(len.error());
  return TransferHeader::found_blob(*len);
}

py::bytes wire_bytes(const std::vector<uint8_t>& v) {
  return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

template <class T, class C>
void def_wire_equality(C& c) {
  c.def("__eq__", [](const T& a, py::handle other) -> py::object {
    if (!py::isinstance<T>(other)) return transfer_not_implemented();
    return py::bool_(a == other.cast<const T&>());
  });
  c.def("__ne__", [](const T& a, py::handle other) -> py::object {
    if (!py::isinstance<T>(other)) return transfer_not_implemented();
    return py::bool_(!(a == other.cast<const T&>()));
  });
  c.attr("__hash__") = py::none();
}

constexpr const char* kEncodeDoc =
    "encode($self)\n--\n\nThe compact wire bytes, byte-identical across language tiers.";

}  // namespace

void add_transfer_items(Registrar& r) {
  r.add_class<TransferControl>("TransferControl", [](auto& c) {
    c.doc() = "Transfer control frame (requester \u2192 holder): \"send me the chunk\naddressed by `hash`\".";
    c.def_static(
        "request",
        [](py::handle hash) {
          base::Bytes b = bytes_like_arg(hash, "hash");
          if (b.size() != 32) throw py::value_error("hash must be exactly 32 bytes");
          brimholt::BlobHash h{};
          std::copy(b.span().begin(), b.span().end(), h.begin());
          return TransferControl::request(h);
        },
        py::arg("hash"), "request(hash)\n--\n\nBuild a `Request` for the 32-byte BLAKE3 content `hash`.");
    c.def_static(
        "decode", [](py::handle data) { return decode_control(to_bytes(data, "bytes")); }, py::arg("bytes"),
        "decode(bytes)\n--\n\nDecode the compact wire bytes into a `TransferControl`.");
    c.def("encode", [](const TransferControl& t) { return wire_bytes(t.encode()); }, kEncodeDoc);
    c.def_property_readonly(
        "hash",
        [](const TransferControl& t) {
          return py::bytes(reinterpret_cast<const char*>(t.hash.data()), t.hash.size());
        },
        "The 32-byte content hash this control requests.");
    c.def("__repr__", [](const TransferControl& t) {
      return fmt::format("Request {{ hash: [{}] }}", fmt::join(t.hash, ", "));
    });
    def_wire_equality<TransferControl>(c);
  });

  r.add_class<TransferHeader>("TransferHeader", [](auto& c) {
    c.doc() =
        "Transfer header (holder \u2192 requester): the first data-plane frame,\n"
        "declaring the total length (`Found`) or that the holder lacks the\nchunk (`NotFound`).";
    c.def_static(
        "found", [](py::handle total_len) { return TransferHeader::found_blob(to_u64(total_len, "total_len")); },
        py::arg("total_len"), "found(total_len)\n--\n\n`Found` \u2014 `total_len` bytes of chunk data follow.");
    c.def_static(
        "not_found", [] { return TransferHeader::not_found(); },
        "not_found()\n--\n\n`NotFound` \u2014 the holder does not have the chunk.");
    c.def_static(
        "decode", [](py::handle data) { return decode_header(to_bytes(data, "bytes")); }, py::arg("bytes"),
        "decode(bytes)\n--\n\nDecode the compact wire bytes into a `TransferHeader`.");
    c.def(
        "encode",
        [](const TransferHeader& h) {
          auto ev = brimholt::encode_event(h);
          return py::bytes(reinterpret_cast<const char*>(ev.data()), ev.size());
        },
        kEncodeDoc);
    c.def_property_readonly(
        "is_found", [](const TransferHeader& h) { return h.found; }, "`True` if this is a `Found` header.");
    c.def_property_readonly(
        "total_len",
        [](const TransferHeader& h) { return h.found ? py::object(py::int_(h.total_len)) : py::none(); },
        "The declared total length for a `Found` header, else `None`.");
    c.def("__repr__", [](const TransferHeader& h) {
      return h.found ? fmt::format("Found {{ total_len: {} }}", h.total_len) : std::string("NotFound");
    });
    def_wire_equality<TransferHeader>(c);
  });

  r.add_exception(exc::TransferError);
  r.add_function(
      "transfer_stream_id",
      [](py::handle nonce) { return kTransferBit | (to_u64(nonce, "nonce") & kNonceMask); }, py::arg("nonce"),
      "transfer_stream_id(nonce)\n--\n\nConstruct a transfer stream id from a per-transfer `nonce`.");
  r.add_function(
      "is_transfer_stream_id",
      [](py::handle stream_id) { return (to_u64(stream_id, "stream_id") & kTransferMask) == kTransferBit; },
      py::arg("stream_id"), "is_transfer_stream_id(stream_id)\n--\n\nTrue iff `stream_id` is a blob-transfer stream id.");
  r.add_function(
      "next_transfer_stream_id", [] { return zura::ZuraNode::next_transfer_stream_id(); },
      "next_transfer_stream_id()\n--\n\nAllocate a fresh, process-unique transfer stream id.");
}

}  // namespace zav::python
