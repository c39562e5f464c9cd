"""The report's data quality beside each drift column, and the columns it
cannot compare shown rather than refusing the whole report: missing values
in a column read for drift only, a column the current rows miss entirely, a
column whose values changed kind."""

from __future__ import annotations

import json

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pa_csv = pytest.importorskip("pyarrow.csv")
pytest.importorskip("jinja2")

import lumetra  # noqa: E402
from lumetra.report import InputError, ReportOptions, build_report, render_html, report_json  # noqa: E402
from cli_helpers import assert_usage_error, lumetra as run_lumetra  # noqa: E402
from frames import rows  # noqa: E402

QUALITY = ["missing_share", "non_finite_share", "below_min_share", "above_max_share", "unseen_share",
           "type_changed"]


def tables(n_ref=600, n_cur=400, seed=5):
    rng = np.random.default_rng(seed)

    def table(n, shift):
        score = rng.random(n)
        return {"x": rng.normal(shift, 1, n), "drift_only": rng.normal(shift, 1, n),
                "region": rng.choice(["n", "s"], n), "label": (rng.random(n) < score).astype(np.int64),
                "score": score}

    ref, cur = table(n_ref, 0.0), table(n_cur, 0.2)
    cur["drift_only"][[3, 50, 51, 120, 200, 399]] = np.nan  # six missing values
    cur["drift_only"][7] = 25.0  # beyond the reference's range
    return ref, cur


def write(root, name, columns):
    path = root / f"{name}.csv"
    pa_csv.write_csv(pa.table(columns), path)
    return path


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("quality")
    ref, cur = tables()
    return {"ref": write(root, "ref", ref), "cur": write(root, "cur", cur)}


def test_a_drift_only_column_with_missing_values_is_reported_with_its_share(files, tmp_path):
    html, out = tmp_path / "r.html", tmp_path / "r.json"
    run = run_lumetra("report", files["ref"], files["cur"], "--label", "label", "--prediction", "score",
                      "--task", "logistic", "--facet", "region", "-o", html, "--json", out)
    assert run.status in (0, 1), run.err
    doc = json.loads(out.read_text(encoding="utf-8"))
    entry = {d["column"]: d for d in doc["drift"]["columns"]}["drift_only"]
    assert entry["quality"]["missing_share"] == 6 / 400
    ref, cur = tables()
    above = np.count_nonzero(cur["drift_only"][~np.isnan(cur["drift_only"])] > ref["drift_only"].max())
    assert above >= 1 and entry["quality"]["above_max_share"] == above / 400
    assert entry["check"]["status"] != "not checked"
    assert set(entry["quality"]) == set(QUALITY)
    page = html.read_text(encoding="utf-8")
    assert '<tr class="flag"><td>missing</td><td class="num">1.5%</td></tr>' in page
    # A report's JSON with quality figures is checked as before, against itself
    # and against one made before the figures were there.
    assert run_lumetra("check", out, out).status == 0
    for d in doc["drift"]["columns"]:
        del d["quality"]
    older = tmp_path / "older.json"
    older.write_text(json.dumps(doc), encoding="utf-8")
    assert run_lumetra("check", older, out).status == 0


def test_the_timeline_takes_the_same_column_too(files, tmp_path):
    out = tmp_path / "r.json"
    run = run_lumetra("report", files["ref"], files["cur"], "--size", "100", "-o", tmp_path / "r.html",
                      "--json", out)
    assert run.status in (0, 1), run.err
    doc = json.loads(out.read_text(encoding="utf-8"))
    shares = [r["value"] for r in doc["timeline"]["rows"]
              if (r["section"], r["subject"], r["metric"]) == ("quality", "drift_only", "missing_share")]
    assert shares == [0.03, 0.01, 0.01, 0.01]


def test_the_figures_are_those_of_lumetra_drift():
    ref, cur = tables()
    report = build_report(pa.table(ref), pa.table(cur), ReportOptions(check_rule="relative"))
    for entry in report["drift"]["columns"]:
        (row,) = rows(lumetra.drift(pa.table(ref), pa.table(cur), columns=[entry["column"]], missing="drop"))
        assert entry["quality"] == {name: row[name] for name in QUALITY}, entry["column"]


def test_missing_still_rules_the_columns_the_other_sections_compare():
    ref, cur = tables()
    cur["label"] = cur["label"].astype(np.float64)
    cur["label"][10] = np.nan
    with pytest.raises(ValueError, match="'label'"):
        build_report(pa.table(ref), pa.table(cur), ReportOptions(label="label", facets=["region"]))


def test_columns_drift_cannot_compare_are_shown_not_checked():
    ref, cur = tables()
    n = len(cur["x"])
    cur["x"] = pa.nulls(n, pa.float64())  # every current value missing
    cur["region"] = np.where(np.arange(n) % 2 == 0, 1.5, 2.5)  # labels become numbers
    ref["empty"] = pa.nulls(len(ref["x"]), pa.float64())  # no reference value to compare with
    cur["empty"] = np.ones(n)
    report = build_report(pa.table(ref), pa.table(cur), ReportOptions(check_rule="relative"))
    entries = {d["column"]: d for d in report["drift"]["columns"]}
    assert list(entries) == ["x", "drift_only", "region", "label", "score"]
    x, region = entries["x"], entries["region"]
    assert x["check"]["status"] == "not checked" and "every current value is missing" in x["check"]["note"]
    assert x["quality"]["missing_share"] == 1.0 and "histogram" not in x
    assert region["check"]["status"] == "not checked" and "type changed" in region["check"]["note"]
    assert region["quality"]["type_changed"] is True and region["kind"] == "categorical"
    assert region["quality"]["unseen_share"] == "NaN"  # no meaning across kinds
    assert report["drift"]["skipped"] == [{"column": "empty", "reason": "every reference value is missing"}]
    # The others are compared as before; the page and the JSON are made.
    assert entries["drift_only"]["check"]["status"] in ("passed", "failed")
    assert report["summary"]["not_checked"] == 2
    assert "every current value is missing" in render_html(report)
    assert json.loads(report_json(report))["drift"]["columns"][0]["quality"]["missing_share"] == 1.0


def test_incomplete_is_checked_with_the_other_timeline_options():
    ref, cur = tables()
    for options, words in [(ReportOptions(size=100, incomplete="most"), "--incomplete must be one of"),
                           (ReportOptions(count=3, incomplete="drop"), "--incomplete needs --size")]:
        with pytest.raises(InputError, match=words):
            build_report(pa.table(ref), pa.table(cur), options)


def test_missing_timestamps_are_still_refused_under_raise(tmp_path):
    ref, cur = tables()
    start = np.datetime64("2024-01-01T00:00:00", "s")
    ref["ts"] = start + np.arange(len(ref["x"])).astype("timedelta64[m]")
    cur["ts"] = pa.array(list(start + np.arange(len(cur["x"])).astype("timedelta64[m]")), pa.timestamp("s"))
    cur["ts"] = pa.array([None] + cur["ts"].to_pylist()[1:], pa.timestamp("s"))
    paths = [write(tmp_path, "ref", ref), write(tmp_path, "cur", cur)]
    run = run_lumetra("report", *paths, "--time", "ts", "--every", "1h", "-o", tmp_path / "r.html")
    assert_usage_error(run, "'ts'", "missing", "--missing drop")
    run = run_lumetra("report", *paths, "--time", "ts", "--every", "1h", "--missing", "drop",
                      "-o", tmp_path / "r.html")
    assert run.status in (0, 1), run.err
