# Type stubs for the compiled core; they grow with the module.

from typing import Final

__version__: Final[str]
__all__: list[str]

class BackpressureError(Exception): ...
class NotConnectedError(Exception): ...
class ChannelError(Exception): ...
class ChannelAuthError(ChannelError): ...

GATEWAY_DELEGATION_CHANNEL: Final[str]

BRIMHOLT_BLOB_TREE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_CDC_SUPPORTED: Final[str]
BRIMHOLT_BLOB_ERASURE_SUPPORTED: Final[str]
BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED: Final[str]
