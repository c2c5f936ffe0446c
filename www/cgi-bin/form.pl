#!/usr/bin/perl
# A form that echoes the fields it receives, by GET or by POST, with CGI.pm.
use strict;
use warnings;
use CGI qw(:standard escapeHTML);

my $q = CGI->new;
print $q->header(-type => 'text/html', -charset => 'utf-8');
print "<!DOCTYPE html>\n<html><head><title>Form echo</title></head><body>\n";
print "<h1>Form echo</h1>\n";
my @names = $q->param;
if (@names) {
  print "<p>Received by ", escapeHTML($ENV{REQUEST_METHOD} // ''), ":</p>\n<dl>\n";
  for my $name (@names) {
    for my $value ($q->multi_param($name)) {
      print "<dt>", escapeHTML($name), "</dt><dd>", escapeHTML($value), "</dd>\n";
    }
  }
  print "</dl>\n";
}
print <<'HTML';
<form method="post" action="form.pl">
<p><label>Name <input name="name"></label></p>
<p><label>Colour <select name="colour"><option>red</option><option>green</option>
<option>blue</option></select></label></p>
<p><label>Comment <textarea name="comment"></textarea></label></p>
<p><input type="submit" value="Send"></p>
</form>
</body></html>
HTML
