#!/bin/sh
# Prints the digests that tests/office_crypto_test.cpp expects: the bytes the
# peer decryptor msoffcrypto-tool (Debian: python3-msoffcrypto-tool, with
# python3-olefile) writes for each corpus file and password; for a workbook,
# the Workbook stream of the compound file it writes.
# Usage: tests/support/crypto_reference.sh [corpus folder]
set -eu
corpus=${1:-"$(dirname "$0")/../../../shared/corpus"}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
while read -r file password; do
    /usr/bin/python3 /usr/bin/msoffcrypto-tool -p "$password" "$corpus/$file" "$out"
    digest=$(/usr/bin/python3 - "$out" <<'PY'
import hashlib, sys, olefile
path = sys.argv[1]
data = open(path, 'rb').read()
if olefile.isOleFile(path):
    ole = olefile.OleFileIO(path)
    data = ole.openstream('Workbook').read()
print(hashlib.sha256(data).hexdigest())
PY
)
    echo "$digest  $file ($password)"
done <<'LIST'
other-cfb/autostart-encrypt-standardpassword.xlsm VelvetSweatshop
other-cfb/autostart-encrypt-standardpassword.xlsb VelvetSweatshop
other-cfb/dde-test-encrypt-standardpassword.xlsb VelvetSweatshop
other-cfb/dde-test-encrypt-standardpassword.xlsm VelvetSweatshop
other-cfb/dde-test-encrypt-standardpassword.xlsx VelvetSweatshop
other-cfb/58616.xlsx VelvetSweatshop
other-cfb/protect.xlsx VelvetSweatshop
xls/autostart-encrypt-standardpassword.xls VelvetSweatshop
xls/dde-test-encrypt-standardpassword.xls VelvetSweatshop
xls/50833.xls VelvetSweatshop
xls/TestExcel_2040.xls VelvetSweatshop
xls/issue_385.xls VelvetSweatshop
xls/protectedsheet-xxx.xls VelvetSweatshop
doc/bug53475-password-is-solrcell.docx solrcell
xls/Test_git_issue_242_std_rc4_pwd_password.xls password
xls/Test_git_issue_477_crypto_keylength40.xls password
xls/password_2002_128_strong.xls password
xls/password_2002_40_dss.xls password
xls/password.xls password
LIST
