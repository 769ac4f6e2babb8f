"""scikit-learn's own checks of estimator conventions."""

from __future__ import annotations

from typing import Any

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from zelvane_sklearn import TargetEncoder


def cross_fitting_departures(estimator: Any) -> dict[str, str]:
    """The checks that assume fit_transform(X, y) equals fit(X, y).transform(X).

    A cross-fitted fit_transform encodes each row without its own label, so it
    differs from transform on the same rows by design. The instance with
    cv=None runs these checks and must pass them.
    """
    if estimator.cv is None:
        return {}
    reason = "cross-fitted fit_transform differs from fit().transform() by design"
    return {"check_transformer_general": reason, "check_transformer_data_not_an_array": reason}


def with_listed_cases(parametrize: Any) -> Any:
    """The same parametrization with its cases in a list.

    Some scikit-learn releases hand pytest a generator of cases, which
    recent pytest releases warn about at collection.
    """
    names, cases, *rest = parametrize.mark.args
    return pytest.mark.parametrize(names, list(cases), *rest, **parametrize.mark.kwargs)


@with_listed_cases(
    parametrize_with_checks(
        [TargetEncoder(), TargetEncoder(target_type="continuous", cv=None)],
        expected_failed_checks=cross_fitting_departures,
    )
)
def test_sklearn_conventions(estimator, check):
    check(estimator)
