"""What the blob tests share: the compact varint and core-hashed references."""

from zav._zav import BlobRef, blob_publish, register_blob_adapter

HASHER_ID = "blob-tests-hasher"


class _Sink:
    def store(self, ref, data):
        pass


register_blob_adapter(HASHER_ID, _Sink())


def varint(v: int) -> bytes:
    """Unsigned LEB128."""
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def small_ref(data: bytes, uri: str = "zura:x") -> BlobRef:
    """The Small reference of `data`, hashed by the core."""
    return BlobRef.from_encoded(blob_publish(HASHER_ID, uri, data))
