# The one rule for "running in CI", shared by every test script (sourced, not run); the
# tests' own is pix::test::underCi() in tests/Required.h. CI means CI=true exactly: what
# CI sets, and what .ci/run sets when nothing did. Under it nothing skips: a missing
# tool, privilege or fixture is a failure.
under_ci() { [ "${CI:-}" = true ]; }

# Any other value is most likely meant as CI and would let stages skip: say so.
case "${CI:-}" in
    "" | true | false) ;;
    *) echo "WARNING: CI=$CI is not CI=true: checks that cannot run here are skipped, not failed" >&2 ;;
esac
