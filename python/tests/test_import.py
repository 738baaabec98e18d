import zav


def test_version():
    assert zav.__version__ == "0.1.0"
