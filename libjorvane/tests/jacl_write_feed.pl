#!/usr/bin/perl
# Writes a small IP feed in the MaxMind DB format for the access-list tests
# and benchmarks.  Private and reserved ranges are kept, so fixtures can use
# 10.0.0.0/8, 192.168.0.0/16 and fc00::/7.
#
#   jacl_write_feed.pl OUT.mmdb < records
#
# One record a line: NETWORK [KEY=VALUE]...  (IPv4 networks land in the
# IPv4 part of the IPv6 tree, where IPv4 lookups find them.)  A VALUE of
# "map:TEXT" stores the map {name => TEXT}, "u32:N" an unsigned 32-bit
# number, anything else a UTF-8 string; one key keeps one type in a file
# (the writer types values by key name).  Blank lines and lines starting
# with "#" are skipped.
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUT.mmdb < records\n";

my %types = (name => 'utf8_string');
my @records;
while (my $line = <STDIN>) {
    chomp $line;
    next if $line =~ /^\s*(#|$)/;
    my ($network, @pairs) = split ' ', $line;
    my %data;
    for my $pair (@pairs) {
        my ($key, $value) = split /=/, $pair, 2;
        die "bad pair '$pair'\n" unless defined $value;
        my $type;
        if ($value =~ /^map:(.*)$/) {
            ($data{$key}, $type) = ({ name => $1 }, 'map');
        } elsif ($value =~ /^u32:(\d+)$/) {
            ($data{$key}, $type) = ($1, 'uint32');
        } else {
            ($data{$key}, $type) = ($value, 'utf8_string');
        }
        die "key '$key' given as $types{$key} and $type\n"
            if exists $types{$key} && $types{$key} ne $type;
        $types{$key} = $type;
    }
    push @records, [ $network, \%data ];
}

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'jorvane-test-feed',
    languages                => ['en'],
    description              => { en => 'access-list test feed' },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } // 'utf8_string' },
);
$tree->insert_network(@$_) for @records;

open my $fh, '>:raw', "$out.tmp" or die "$out.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "$out.tmp: $!\n";
rename "$out.tmp", $out or die "$out: $!\n";
