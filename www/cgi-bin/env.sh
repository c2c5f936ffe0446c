#!/bin/sh
# Lists the environment the server gave this script, the arguments it was started with and
# the number of bytes on its standard input.
printf 'Content-type: text/plain\r\n\r\n'
echo "Environment:"
env | sort
echo
echo "Arguments ($#):"
for argument in "$@"; do
  printf '  [%s]\n' "$argument"
done
echo
printf 'Standard input: %s bytes\n' "$(wc -c | tr -d ' ')"
