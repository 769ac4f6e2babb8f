"""A real Dask cluster for the estimator's tests: two worker processes of one thread each."""

from __future__ import annotations

import os

import pytest


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client
        workers = list(client.run(os.getpid).values())
    for pid in workers:  # the cluster's processes end with it
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
