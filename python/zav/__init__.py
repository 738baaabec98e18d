"""zav: event bus, mesh node and mesh services in one library."""

from . import _zav
from ._zav import *  # noqa: F401,F403

__version__ = _zav.__version__
