{
	"patcher": {
		"fileversion": 1,
		"appversion": {
			"major": 8,
			"minor": 6,
			"revision": 0,
			"architecture": "x64",
			"modernui": 1
		},
		"classnamespace": "box",
		"rect": [
			100.0,
			100.0,
			720.0,
			600.0
		],
		"bglocked": 0,
		"openinpresentation": 0,
		"default_fontsize": 12.0,
		"default_fontface": 0,
		"default_fontname": "Arial",
		"gridonopen": 1,
		"gridsize": [
			15.0,
			15.0
		],
		"gridsnaponopen": 1,
		"toolbarvisible": 1,
		"lefttoolbarpinned": 0,
		"toptoolbarpinned": 0,
		"righttoolbarpinned": 0,
		"bottomtoolbarpinned": 0,
		"toolbars_unpinned_last_save": 0,
		"tallnewobj": 0,
		"boxanimatetime": 200,
		"enablehscroll": 1,
		"enablevscroll": 1,
		"devicewidth": 0.0,
		"description": "",
		"digest": "",
		"tags": "",
		"style": "",
		"subpatcher_template": "",
		"assistshowspatchername": 0,
		"showrootpatcherontab": 0,
		"showontab": 0,
		"boxes": [
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmidi",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						10.0,
						400.0,
						30.0
					],
					"linecount": 2,
					"fontsize": 20.0,
					"fontface": 1,
					"id": "obj-1"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p basic",
					"varname": "basic_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						60.0,
						60.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							560.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmidi hands the MIDI channel messages it rebuilds from raw bytes to the Quazelle capture program, each stamped with its position in the captured audio.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										660.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "midiin",
									"numinlets": 1,
									"numoutlets": 1,
									"patching_rect": [
										15.0,
										75.0,
										50.0,
										22.0
									],
									"outlettype": [
										"int"
									],
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmidi 1",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										150.0,
										60.0,
										22.0
									],
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "raw MIDI bytes of the port chosen in midiin's inspector",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										80.0,
										75.0,
										250.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "message",
									"text": "144 60 100",
									"numinlets": 2,
									"numoutlets": 1,
									"outlettype": [
										""
									],
									"patching_rect": [
										360.0,
										75.0,
										75.0,
										22.0
									],
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "iter",
									"numinlets": 1,
									"numoutlets": 1,
									"patching_rect": [
										360.0,
										110.0,
										35.0,
										22.0
									],
									"outlettype": [
										""
									],
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmidi 2",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										360.0,
										150.0,
										60.0,
										22.0
									],
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "or bytes of your own, one integer at a time: note on, middle C, velocity 100",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										445.0,
										75.0,
										240.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-8"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Inlet: raw MIDI bytes, one integer each (0 to 255). Channel messages are rebuilt with running status; real-time bytes (248 to 255) are ignored without breaking a message in progress; system exclusive and system common bytes end running status and are not passed on.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										195.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-9"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Argument: the port, 1 to 8, carried with every message so that the capture program can tell streams apart. With any other port no object is made.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										255.0,
										660.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-10"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Nothing arrives until the capture program opens capture and accepts the current audio owner: a qzmain~ must be running with audio on in this user session, since every message is stamped with its frame in that qzmain~'s stream. Only one qzmain~ at a time owns the stream.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										300.0,
										660.0,
										62.0
									],
									"linecount": 4,
									"id": "obj-11"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "If a shared region cannot be opened, the Max console shows \"Quazelle MIDI capture unavailable. Musical output unchanged.\" once, when the object is made; it then swallows its input. Your MIDI elsewhere in the patch is not affected.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										375.0,
										660.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-12"
								}
							}
						],
						"lines": [
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-5",
										0
									],
									"destination": [
										"obj-6",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-6",
										0
									],
									"destination": [
										"obj-7",
										0
									]
								}
							}
						]
					},
					"id": "obj-2"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p ?",
					"varname": "q_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						90.0,
						60.0,
						40.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							560.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [],
						"lines": []
					},
					"id": "obj-3"
				}
			}
		],
		"lines": []
	}
}