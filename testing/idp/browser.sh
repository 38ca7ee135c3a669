#!/bin/sh
# A "browser" for tests: follows a sign-in link with curl, as a person who is
# already signed in at the identity provider would, and leaves the result
# page in $VL_TEST_BROWSER_PAGE when that is set. Set it as $BROWSER.
page=${VL_TEST_BROWSER_PAGE:-/dev/null}
exec curl -sSL --max-time 30 -o "$page" -- "$1"
