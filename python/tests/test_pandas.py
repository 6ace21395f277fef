"""zelkzone.add_zone_column on pandas DataFrames."""

import numpy as np
import pandas as pd
import pytest

import zelkzone


def frame():
    return pd.DataFrame({
        "id": [10, 11, 12, 13, 14],
        "latitude": [2.0, 5.0, -40.0, 2.0, 5.0],
        "longitude": [5.0, 5.0, -100.0, 22.0, 5.0],
    }, index=[50, 40, 30, 20, 10])


def test_a_categorical_column_of_the_answers(databases):
    with zelkzone.open(databases["tiny"]) as db:
        df = frame()
        returned = zelkzone.add_zone_column(df, db, lat="latitude", lon="longitude")
        assert returned is df
        assert isinstance(df["zone"].dtype, pd.CategoricalDtype)
        assert df["zone"].tolist() == ["Test/Square", "Test/Island", "Etc/GMT+7", "Test/Multi",
                                       "Test/Island"]
        assert list(df["zone"].cat.categories) == ["Test/Square", "Test/Island", "Etc/GMT+7",
                                                   "Test/Multi"]
        assert df.index.tolist() == [50, 40, 30, 20, 10] and df["id"].tolist() == [10, 11, 12,
                                                                                     13, 14]
        # The column's values are lookup_many's, row by row.
        codes, names = db.lookup_many(df["latitude"], df["longitude"])
        assert np.array_equal(df["zone"].cat.codes.to_numpy(), codes)


def test_column_names_and_a_database_by_path(databases):
    df = pd.DataFrame({"lat": [8.0, 5.0], "lon": [8.0, 7.0]})
    zelkzone.add_zone_column(df, databases["overlap"], column="tz", threads=1)
    assert df["tz"].tolist() == ["Test/West,Test/East,Test/Top", "Test/West,Test/East"]
    # A path opens the database once in the process.
    assert zelkzone.open_shared(databases["overlap"]).lookup(8, 8) == [
        "Test/West", "Test/East", "Test/Top"]


def test_rows_without_an_answer(databases):
    df = frame()
    df.loc[40, "latitude"] = np.nan
    df.loc[20, "longitude"] = 200.0
    with zelkzone.open(databases["tiny"]) as db:
        with pytest.raises(zelkzone.CoordinateError) as raised:
            zelkzone.add_zone_column(df, db, lat="latitude", lon="longitude")
        assert raised.value.index == 1 and "zone" not in df
        zelkzone.add_zone_column(df, db, lat="latitude", lon="longitude", errors="coerce")
    assert df["zone"].isna().tolist() == [False, True, False, True, False]
    assert df["zone"].dropna().tolist() == ["Test/Square", "Etc/GMT+7", "Test/Island"]


def test_an_empty_frame_and_integer_columns(databases):
    with zelkzone.open(databases["tiny"]) as db:
        empty = zelkzone.add_zone_column(pd.DataFrame({"lat": [], "lon": []}), db)
        assert len(empty) == 0 and isinstance(empty["zone"].dtype, pd.CategoricalDtype)
        ints = zelkzone.add_zone_column(pd.DataFrame({"lat": [2, 5], "lon": [5, 5]}), db)
        assert ints["zone"].tolist() == ["Test/Square", "Test/Island"]
        with pytest.raises(KeyError):
            zelkzone.add_zone_column(pd.DataFrame({"y": [2.0], "x": [5.0]}), db)
