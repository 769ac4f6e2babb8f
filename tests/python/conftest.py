import contextlib
import os
import warnings

import pytest
from hypothesis import settings

# After a failing example Hypothesis imports its patch writer, whose libcst warns on import here; under
# -W error that warning would replace the failure's report by an internal error. Import it quietly now.
with warnings.catch_warnings(), contextlib.suppress(ImportError):
    warnings.simplefilter("ignore")
    import hypothesis.extra._patching  # noqa: F401

# HYPOTHESIS_PROFILE=ci explores twenty times as many examples as an ordinary run.
settings.register_profile("dev", max_examples=100, deadline=None)
settings.register_profile("ci", max_examples=2000, deadline=None, print_blob=True)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))


def _address_sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "unsanitized_allocator: needs the plain allocator and address space; skipped under AddressSanitizer, "
        "which aborts on an impossible allocation instead of failing it and reserves terabytes of address space",
    )


def pytest_collection_modifyitems(config, items):
    if not _address_sanitizer_loaded():
        return
    skip = pytest.mark.skip(reason="runs only without AddressSanitizer")
    for item in items:
        if "unsanitized_allocator" in item.keywords:
            item.add_marker(skip)
