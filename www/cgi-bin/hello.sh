#!/bin/sh
# The smallest script: one header line, the empty line, one line of text.
printf 'Content-type: text/plain\r\n\r\nHello from a CGI script\n'
