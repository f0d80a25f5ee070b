package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"testing"
)

// bench measures encode + decode of one value over a stream that has already carried the
// type definitions, the way the C++ benchmark does.
func benchValue(name string, v interface{}, into func() interface{}) {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	dec := gob.NewDecoder(&buf)
	if err := enc.Encode(v); err != nil {
		fail("%v", err)
	}
	if err := dec.Decode(into()); err != nil {
		fail("%v", err)
	}
	r := testing.Benchmark(func(b *testing.B) {
		b.ReportAllocs()
		for i := 0; i < b.N; i++ {
			if err := enc.Encode(v); err != nil {
				b.Fatal(err)
			}
			if err := dec.Decode(into()); err != nil {
				b.Fatal(err)
			}
		}
	})
	fmt.Printf("%s %.1f\n", name, float64(r.T.Nanoseconds())/float64(r.N))
}

func bench() {
	benchValue("Job", job(), func() interface{} { return new(Lmq2AgentJob) })
	payload := bytes.Repeat([]byte("x"), 4096)
	benchValue("RPCResp4K", RPCResp{HttpRespCode: 200, JsonBytes: payload}, func() interface{} { return new(RPCResp) })
}
