"""An empty program: what start-up and exit cost by themselves."""

import _exit_mark  # noqa: F401
